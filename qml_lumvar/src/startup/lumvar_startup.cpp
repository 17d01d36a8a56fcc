#include "qml_lumvar/lumvar_startup.h"

#include "base/crash.h"
#include "base/on_terminate.h"
#include "common/build_info.h"
#include "qml_lumvar/qml_startup_vexa.h"
#include "qml_lumvar/shutdown.h"

namespace lumvar {

void startup() {
  vexa_qml::startup();
  vexa::set_debug_dump_agent(quor_lumvar::lumvar_agent());
  vexa::on_terminate(&lumvar_qml::on_terminate, nullptr);
}

}  // namespace lumvar
