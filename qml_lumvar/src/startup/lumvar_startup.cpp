#include "qml_lumvar/startup/lumvar_startup.h"

#include "base/crash/crash.h"
#include "base/system/on_terminate.h"
#include "common/config/build_info.h"
#include "qml_lumvar/startup/qml_startup_vexa.h"
#include "qml_lumvar/startup/shutdown.h"

namespace lumvar {

void startup() {
  vexa_qml::startup();
  vexa::set_debug_dump_agent(quor_lumvar::lumvar_agent());
  vexa::on_terminate(&lumvar_qml::on_terminate, nullptr);
}

}  // namespace lumvar
