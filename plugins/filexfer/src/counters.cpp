#include "filexfer/counters.h"

namespace ft::counters {

std::atomic<int32_t> session{0};
std::atomic<int32_t> socket{0};
std::atomic<int32_t> options{0};
std::atomic<int32_t> transfer_impl{0};

}  // namespace ft::counters
