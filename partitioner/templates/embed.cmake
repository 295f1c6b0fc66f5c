# cmake -DTEMPLATES=NAME=FILE[,NAME=FILE...] -DOUTPUT=FILE -P embed.cmake
#
# Writes a C++ source that defines each NAME, declared in templates.h, as the
# 512 bytes of FILE. Any file of another size stops the build.
if(NOT DEFINED TEMPLATES OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "embed.cmake needs -DTEMPLATES=... and -DOUTPUT=...")
endif()

set(text "// Generated from the NASM sources of partitioner/templates; do not edit.\n")
string(APPEND text "#include \"partitioner/templates/templates.h\"\n\n")
string(APPEND text "namespace kbox::partitioner {\n")

string(REPLACE "," ";" entries "${TEMPLATES}")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" split)
  string(SUBSTRING "${entry}" 0 ${split} name)
  math(EXPR path_start "${split} + 1")
  string(SUBSTRING "${entry}" ${path_start} -1 path)

  file(SIZE "${path}" size)
  if(NOT size EQUAL 512)
    message(FATAL_ERROR "${path} is ${size} bytes, a boot record must be 512")
  endif()

  file(READ "${path}" hex HEX)
  # 16 bytes (32 hex digits) to a line, each byte as 0xNN.
  string(REGEX REPLACE "(................................)" "    \\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND text "\nconst std::array<uint8_t, 512> ${name} = {\n${hex}};\n")
endforeach()

string(APPEND text "\n}  // namespace kbox::partitioner\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
