#pragma once

#include "base/errlog.h"
#include "base/object.h"
#include "base/thread.h"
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
