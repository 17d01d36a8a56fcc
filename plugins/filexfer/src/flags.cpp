#include "filexfer/flags.h"

namespace ft::flags {

flag::item status_updates("2019-12-09 QUORLUMVAR-5411 file transfer target destination and status updates", true);
flag::item permission_feedback("2020-09-24 QUORLUMVAR-5559 fix no feedback when send recv disabled", true);
flag::item init_after_cmd_line("2020-11-09 QUORLUMVAR-5580 send init data after cmd line args parse", true);
flag::item audit_level_on_client("2020-11-13 QUORLUMVAR-5590 set audit level on client", true);
flag::item expand_stop_reason("2020-10-08 QUORLUMVAR-5565 expand stop reason", true);
flag::item repeat_create_on_remote("2021-07-05 QUORLUMVAR-5805 show repeate file create file on remote", true);
flag::item ack_abort_on_cancel(
    "2021-04-19 QUORLUMVAR-5744 send ack abort when file manager transfer is canceled on receiver", true);
flag::item slash_names("2021-08-20 QUORLUMVAR-5836 support listing files and folders with slashes in their name",
                       true);
flag::item sync_directory_mark("2019-12-13 QUORLUMVAR-5416 fix corrupted file modified time and size with sync", true);
flag::item saved_cancel_origin("2021-06-07 QUORLUMVAR-5790 fix logging canceled file sync request to chat", true);

}  // namespace ft::flags
