#include "base/core/refc_ex.h"

namespace vexa {

refc_obj_class_ex* refc_obj_class_weak_data::lock_object() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Between the count's drop to 0 and the destructor the pointer still
  // stands, but the count no longer lets a reference in.
  if (object_ && object_->refc_try_add()) return object_;
  return nullptr;
}

refc_obj_class_ex::refc_obj_class_ex() : weak_(new refc_obj_class_weak_data(this)) {}

refc_obj_class_ex::~refc_obj_class_ex() {
  {
    std::lock_guard<std::mutex> lock(weak_->mutex_);
    weak_->object_ = nullptr;
  }
  weak_->weak_release();
}

}  // namespace vexa
