#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/refc.h"
#include "filexfer/dialog_args.h"
#include "filexfer/engine_seams.h"
#include "filexfer/transfer_session.h"

// Choosing the files a person sends.
namespace ft_impl {

struct chosen_files {
  int32_t kind = 0;  // 0 send, 1 synchronise
  std::vector<std::string> paths;
};

// With ask, the person picks the files through "select_file_multi" on the
// session's state and may tick synchronisation; the paths come in the
// order of the answer's "_" keys, after those already chosen. A question
// that fails picks nothing more.
chosen_files choose_files(ft::questions& asker, chosen_files chosen, bool ask);

// What starts the sending run of the chosen files.
using send_starter = std::function<void(ft::transfer_session&, const chosen_files&)>;

// On a thread of its own: the choice, then start when any path was chosen
// (else the line "no files specified - no file transfer"). The question is
// refused when the connection shuts down meanwhile, so the thread ends with
// its connection; the caller joins or detaches it.
std::thread start_ft_thread(const vexa::refc_obj<ft::transfer_session>& session, const ft::send_request& request,
                            send_starter start);

}  // namespace ft_impl
