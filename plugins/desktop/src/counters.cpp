#include "desktop/counters.h"

#include "vskr/viewer/input_proxy.h"

namespace desktop::counters {

std::atomic<int32_t> restart_enabled_changed{0};
std::atomic<int32_t> socket{0};
std::atomic<int32_t> socket_options{0};
std::atomic<int32_t> session{0};
std::atomic<int32_t> actions{0};
std::atomic<int32_t> vskr_trans{0};
std::atomic<int32_t> vskr_sink{0};
std::atomic<int32_t> vskr_native{0};

const plugin::plugin_counter table[count] = {
    {"restart_enabled_changed_count", &restart_enabled_changed},
    {"desktop_socket_count", &socket},
    {"desktop_socket_options_count", &socket_options},
    {"desktop_session_count", &session},
    {"desktop_actions_count", &actions},
    {"desktop_vskr_trans_count", &vskr_trans},
    {"desktop_vskr_sink_count", &vskr_sink},
    {"vskr_input_proxy_obj_count", &vskr::g_input_proxy_obj_count},
    {"vskr_native_obj_count", &vskr_native},
};

}  // namespace desktop::counters
