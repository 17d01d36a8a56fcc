#include "qml_lumvar/program_main.h"

#include <cstdio>

#include "base/api_table.h"
#include "base/crash.h"
#include "base/errlog.h"
#include "base/exception.h"
#include "base/fs.h"
#include "base/init.h"
#include "base/metric.h"
#include "base/socket.h"
#include "base/xstd.h"
#include "flags/resolver.h"

int lumvar_main(int /*argc*/, char** /*argv*/) {
  try {
    auto* table = new vexa::init::api_table();  // lives until the process ends
    vexa::init::install_api(table, nullptr);
    g_hinit = table;
    static const xstd::init* companion = new xstd::init;  // never released
    (void)companion;
    vexa::init_make_socket();
    vexa::enable_debug_dump();
    vexa::limit_debug_dumps();
    vexa::socket::g_nodelay = true;
    vexa::socket::socket_foreach(vexa::socket::set_nodelay);

    const std::string trace = vexa::dirname(vexa::get_exe_path()) + "/trace.tmp";
    vexa::errlog::set_log_file(trace);
    static const vexa::errlog log("startup");
    log.log_fmt_s("Quor Lumvar starting, trace file %1%", trace);
    log.log("initializing flags");
    vexa_flag_init_system();
    vexa::metric::init_metric();
    log.log("base runtime started");
    log.log("stopping");
    vexa::errlog::wait_for_flush();

    std::printf("Quor Lumvar: base runtime started and stopped; trace written to %s\n", trace.c_str());
    return 0;
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "quorlumvar: %s\n", e.what());
    return 1;
  }
}
