#include "base/init.h"

#include "base/config_store.h"
#include "base/crypto_random.h"
#include "base/errlog.h"
#include "base/exception.h"
#include "base/fs.h"
#include "base/ip_address.h"
#include "base/locks.h"
#include "base/netbuf.h"
#include "base/object.h"
#include "base/process_control.h"
#include "base/random.h"
#include "base/rpt_transport.h"
#include "base/socket.h"
#include "base/sysinfo.h"
#include "base/thread.h"
#include "base/time.h"
#include "base/timed_task.h"
#include "base/translate_init.h"
#include "base/xfile.h"
#include "base/xml.h"

namespace vexa::init {

namespace {
bool m_started = false;
}  // namespace

void install_api() {
  if (m_started) throw exception("vexa-rpt already initialized");
  m_started = true;

  init_unixtime();
  foreign_thread(true);
  init_vexalock();
  if (netbuf::install(netbuf_imp::own_table())) netbuf::init({0, 1});
  task_lock();
  init_rand();
  rwlock_init();
  xstd::init_crypto();
  init_timer();
  init_errlog();
  xfile::init();
  init_thread();
  init_util_fs();
  disable_sigpipe();
  disable_sigchild();
  ip_address::init();
  xstd::init_storage();
  errlog::enable_errlog_stderr(false);
  init_object();
  init_ssl(false);
  netmt_tcpip_init();
  init_conn();
  init_sysmon();
  init_procmon();
  init_xml_sax();
  init_translate();
}

}  // namespace vexa::init
