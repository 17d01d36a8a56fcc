// Lists the cameras, captures a few seconds from the first one, writes the
// pictures as a VP8 stream in an IVF file and the last snapshot as a JPEG
// file, and prints their paths. With --watch it prints cameras that arrive
// and leave until its standard input closes.
//
//   pelnor_demo [--seconds N] [--out FOLDER] [--watch]

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/host/init.h"
#include "base/core/xstd.h"
#include "flags/resolver.h"
#include "pelnor/jpeg_codec.h"
#include "pelnor/pixels.h"
#include "pelnor/system.h"
#include "pelnor/vpx_codec.h"

namespace {

void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Encodes every frame it is given into VP8 and keeps the JPEG snapshots.
class recorder : public vexa::slotable_class {
public:
  recorder()
      : vp8_("vp8", {1000, 10}, Pelnor::makeFormat(320, 240, Pelnor::fourcc("YU12"))), jpeg_({70, 1}, false) {}

  void onFrame(const Pelnor::VideoFrameRef& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    Pelnor::VideoFrameRef planar = Pelnor::convertFrame(frame, Pelnor::fourcc("YU12"));
    if (!planar) return;
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    vp8_.encode(planar, out);
    if (out && !out->data.empty()) {
      const std::string bytes = out->data.to_string();
      put32(frames_, uint32_t(bytes.size()));
      put32(frames_, uint32_t(count_));
      put32(frames_, 0);
      frames_ += bytes;
      ++count_;
    }
    Pelnor::VideoFrameRef snapshot(new Pelnor::VideoFrame);
    jpeg_.encode(frame, snapshot);
    if (snapshot && !snapshot->data.empty()) jpeg_bytes_ = snapshot->data.to_string();
  }

  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  // The IVF file: its header, then every frame with its size and time.
  std::string ivf() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out = "DKIF";
    put16(out, 0);
    put16(out, 32);
    out += "VP80";
    put16(out, 320);
    put16(out, 240);
    put32(out, 10);
    put32(out, 1);
    put32(out, uint32_t(count_));
    put32(out, 0);
    return out + frames_;
  }
  std::string jpeg() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jpeg_bytes_;
  }

private:
  std::mutex mutex_;
  Pelnor::VPX::VideoEncoder vp8_;
  Pelnor::JPEG::VideoEncoder jpeg_;
  std::string frames_;
  std::string jpeg_bytes_;
  int count_ = 0;
};

class watcher : public vexa::slotable_class {
public:
  void onAdded(const vexa::refc_obj<Pelnor::CaptureDevice>& device) {
    std::printf("deviceAdded %s %s\n", device->id.c_str(), device->name.c_str());
    std::fflush(stdout);
  }
  void onRemoved(const vexa::refc_obj<Pelnor::CaptureDevice>& device) {
    std::printf("deviceRemoved %s %s\n", device->id.c_str(), device->name.c_str());
    std::fflush(stdout);
  }
};

int usage() {
  std::fprintf(stderr, "usage: pelnor_demo [--seconds N] [--out FOLDER] [--watch]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  std::string out = ".";
  bool watch = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--watch") {
      watch = true;
    } else {
      return usage();
    }
  }
  try {
    vexa::init::install_tool_api();
    static const xstd::init* companion = new xstd::init;  // never released, as in any program
    (void)companion;
    // The product's fix flags, as any program of the product reads them:
    // among them the device enumerator that follows arrivals and removals.
    vexa_flag_init_system_full();
    Pelnor::System::initialize("");
    vexa::refc_obj<Pelnor::System> system = Pelnor::System::instance();
    std::vector<vexa::refc_obj<Pelnor::CaptureDevice>> devices;
    Pelnor::listDevices(system.raw(), devices);
    for (const auto& device : devices) std::printf("camera %s %s\n", device->id.c_str(), device->name.c_str());
    std::fflush(stdout);
    if (watch) {
      vexa::refc_obj<watcher> w(new watcher);
      system->deviceAdded.connect(w.raw(), &watcher::onAdded);
      system->deviceRemoved.connect(w.raw(), &watcher::onRemoved);
      std::printf("watching\n");
      std::fflush(stdout);
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      return 0;
    }
    if (devices.empty()) {
      std::fprintf(stderr, "pelnor_demo: no camera\n");
      return 1;
    }
    vexa::refc_obj<recorder> r(new recorder);
    const auto& device = devices.front();
    device->frameSignal.connect(r.raw(), &recorder::onFrame);
    device->configure({});
    device->startLater();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the capture's length, not a wait for a condition
    device->frameSignal.disconnect(r.raw());
    device->stopLater();
    device->closeLater();
    const std::string ivf_path = out + "/pelnor_demo.ivf", jpeg_path = out + "/pelnor_demo.jpg";
    std::ofstream(ivf_path, std::ios::binary) << r->ivf();
    std::ofstream(jpeg_path, std::ios::binary) << r->jpeg();
    std::printf("frames %d\nivf %s\njpeg %s\n", r->count(), ivf_path.c_str(), jpeg_path.c_str());
    return r->count() > 0 && !r->jpeg().empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelnor_demo: %s\n", e.what());
    return 1;
  }
}
