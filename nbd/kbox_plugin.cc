// The nbdkit plugin: `nbdkit kbox drive=IMAGE[,SETTING...]` or
// `nbdkit kbox parport=ADDR=DEVICE`. The parameters are the programs'
// --drive and --parport, read by the host's own parser; the machine is the
// host's. The callbacks only translate between nbdkit and the drive server.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/option_table.h"
#include "host/options.h"
#include "nbd/drive_server.h"

// nbdkit reads the thread model from this name: there is one link, so one
// request at a time over every connection.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS

namespace {

using kbox::machine::Error;
using kbox::machine::Result;
using kbox::nbd::DriveServer;

struct PluginState {
  std::vector<std::string> args;
  kbox::host::Options options;
  std::unique_ptr<DriveServer> server;
};

PluginState& state() {
  static PluginState s;
  return s;
}

/// One client's connection.
struct Connection {
  std::string description;
};

int failed(const Error& e) {
  nbdkit_error("%s", e.message.c_str());
  nbdkit_set_error(e.host_error);
  return -1;
}

int kbox_config(const char* key, const char* value) {
  // The parameters are the plugin's options: drive=a.img is --drive a.img.
  for (const kbox::host::ProgramOption& option : kbox::host::NBD_PLUGIN_OPTIONS.options) {
    if (std::strcmp(key, option.spec->name) == 0) {
      state().args.push_back(kbox::host::long_name(*option.spec));
      state().args.emplace_back(value);
      return 0;
    }
  }
  nbdkit_error("unknown parameter '%s' (drive=IMAGE[,SETTING...] or parport=ADDR=DEVICE)", key);
  return -1;
}

int kbox_config_complete() {
  if (state().args.empty()) {
    nbdkit_error("no drive to serve: give drive=IMAGE[,SETTING...] or parport=ADDR=DEVICE");
    return -1;
  }
  kbox::host::ParseResult parsed =
      kbox::host::parse_options(state().args, kbox::host::NBD_PLUGIN_OPTIONS, 0x378);
  if (!parsed.options) {
    nbdkit_error("%s", parsed.options.error().message.c_str());
    return -1;
  }
  state().options = std::move(*parsed.options);
  return 0;
}

// The image is opened and locked (or the port claimed) before nbdkit
// serves, so that a refusal stops the server at its start.
int kbox_get_ready() {
  kbox::machine::Result<DriveServer::Made> made = DriveServer::make(state().options);
  if (!made) {
    nbdkit_error("%s", made.error().message.c_str());
    return -1;
  }
  if (!made->notice.empty()) nbdkit_debug("%s", made->notice.c_str());
  state().server = std::move(made->server);
  return 0;
}

void kbox_cleanup() {
  if (state().server) {
    nbdkit_debug("%llu sectors were read ahead of the reads that took them",
                 static_cast<unsigned long long>(state().server->sectors_read_ahead()));
  }
  state().server.reset();
}

void* kbox_open(int /*readonly*/) {
  DriveServer& server = *state().server;
  if (const Result<void> o = server.start(); !o) {
    failed(o.error());
    return nullptr;
  }
  const kbox::nbd::DriveIdentity& id = server.identity();
  auto* c = new Connection;
  c->description = id.model + ", serial " + id.serial + ", " + std::to_string(id.geometry.cylinders) +
                   "/" + std::to_string(id.geometry.heads) + "/" +
                   std::to_string(id.geometry.sectors);
  return c;
}

void kbox_close(void* handle) {
  state().server->stop();
  delete static_cast<Connection*>(handle);
}

int64_t kbox_get_size(void* /*handle*/) {
  return static_cast<int64_t>(state().server->identity().size_bytes());
}

const char* kbox_export_description(void* handle) {
  return static_cast<Connection*>(handle)->description.c_str();
}

int kbox_block_size(void* /*handle*/, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
  *minimum = kbox::drive_link::SECTOR_BYTES;
  *preferred = kbox::drive_link::SECTOR_BYTES;
  *maximum = 32 * 1024 * 1024;  // nbdkit's largest request
  return 0;
}

int kbox_can_write(void* /*handle*/) { return state().server->read_only() ? 0 : 1; }
int kbox_can_flush(void* /*handle*/) { return 1; }
int kbox_can_fua(void* /*handle*/) { return NBDKIT_FUA_EMULATE; }
// Every connection reaches the one drive through the one link, one request
// at a time: a flush on one covers the writes of all.
int kbox_can_multi_conn(void* /*handle*/) { return 1; }
int kbox_is_rotational(void* /*handle*/) { return 1; }

int kbox_pread(void* /*handle*/, void* buffer, uint32_t count, uint64_t offset,
               uint32_t /*flags*/) {
  const Result<void> o = state().server->read(offset, {static_cast<uint8_t*>(buffer), count});
  return o ? 0 : failed(o.error());
}

int kbox_pwrite(void* /*handle*/, const void* data, uint32_t count, uint64_t offset,
                uint32_t /*flags*/) {
  const Result<void> o = state().server->write(offset, {static_cast<const uint8_t*>(data), count});
  return o ? 0 : failed(o.error());
}

int kbox_flush(void* /*handle*/, uint32_t /*flags*/) {
  const Result<void> o = state().server->flush();
  return o ? 0 : failed(o.error());
}

nbdkit_plugin make_plugin() {
  nbdkit_plugin p{};
  p.name = "kbox";
  p.longname = "Kestrel Box drive over the printer-port link";
  p.version = KBOX_VERSION;
  p.description = "Serves the Kestrel Box drive behind the printer-port link";
  p.config = kbox_config;
  p.config_complete = kbox_config_complete;
  p.config_help =
      "drive=IMAGE[,SETTING...]  The simulated drive on its raw image (settings: kbox(7)).\n"
      "parport=ADDR=DEVICE       The adapter on a real printer port, e.g. 378=/dev/parport0.";
  p.magic_config_key = "drive";
  p.get_ready = kbox_get_ready;
  p.cleanup = kbox_cleanup;
  p.open = kbox_open;
  p.close = kbox_close;
  p.get_size = kbox_get_size;
  p.export_description = kbox_export_description;
  p.block_size = kbox_block_size;
  p.can_write = kbox_can_write;
  p.can_flush = kbox_can_flush;
  p.can_fua = kbox_can_fua;
  p.can_multi_conn = kbox_can_multi_conn;
  p.is_rotational = kbox_is_rotational;
  p.pread = kbox_pread;
  p.pwrite = kbox_pwrite;
  p.flush = kbox_flush;
  return p;
}

nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
