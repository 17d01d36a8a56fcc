#pragma once

#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/threads/thread.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

namespace vexa {

// The worker of one reliable channel: sleeps on the channel's wake-up,
// gets fresh carriers, replaces broken ones and feeds the sender, until
// the channel stops. Deletes itself at its end.
class sc_thread : public thread {
public:
  explicit sc_thread(const vexa::object<rptSafeChannel>& channel);

protected:
  void run() override;

private:
  vexa::object<rptSafeChannel> channel_;
  errlog log_;
};

}  // namespace vexa
