#include "filexfer/target_files.h"

#include "filexfer/flags.h"
#include "filexfer/wire.h"

namespace ft_impl {

void stop_with_text(receiving_run& run, int64_t reason, const std::string& text) {
  using namespace ft::wire;
  netbuf argument;
  if (ft::flags::expand_stop_reason.enabled() && reason != k_ok && reason != k_eot && reason != k_skip_file &&
      reason != k_get_md5) {
    argument = text_argument(text);
  }
  stop_run(run, reason, argument);
}

void stop_run(receiving_run& run, int64_t reason, const netbuf& argument) {
  run.send_ack(reason, argument);
  if (!ft::wire::is_control(reason)) run.handle_abort(reason, argument);
}

}  // namespace ft_impl
