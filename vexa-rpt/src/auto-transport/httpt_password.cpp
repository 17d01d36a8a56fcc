#include "vexa-rpt/auto-transport/httpt_password.h"

#include <mutex>
#include <utility>

#include "base/log/errlog.h"
#include "base/tasks/timed_task.h"

namespace vexa {

namespace {

class c_rpt_httpt_password final : public httpt_auth_engine::i_httpt_password {
public:
  explicit c_rpt_httpt_password(const object<httpt_password>& prompt) : prompt_(prompt) {}

  executor prompt_executor() override { return scheduler_pool(); }

  void get_credentials(bool retry, const std::string& hostport, std::string& user,
                       std::string& password) override {
    prompt_->get_credentials(retry, hostport, user, password);
  }

private:
  const object<httpt_password> prompt_;
};

class cached_pwd final : public httpt_password {
public:
  cached_pwd(std::string user, std::string password, const object<httpt_password>& inner)
      : user_(std::move(user)), password_(std::move(password)), inner_(inner) {}

  void get_credentials(bool retry, std::string hostport, std::string& user, std::string& password) override {
    std::string forced_user;
    std::string forced_password;
    {
      // Questions come on pool threads; should two of an attempt overlap,
      // the account still goes to one of them only.
      const std::lock_guard<std::mutex> hold(mutex_);
      forced_user.swap(user_);
      forced_password.swap(password_);
    }
    if (!retry && !forced_user.empty()) {
      log().log_fmt_s("trying forced account [%1%]", forced_user);
      user = std::move(forced_user);
      password = std::move(forced_password);
      return;
    }
    inner_->get_credentials(retry, std::move(hostport), user, password);
  }

private:
  static const errlog& log() {
    static const errlog channel("AutoTransport");
    return channel;
  }

  std::mutex mutex_;
  std::string user_;
  std::string password_;
  const object<httpt_password> inner_;
};

}  // namespace

refc_obj<httpt_auth_engine::i_httpt_password> rpt_httpt_password(const object<httpt_password>& prompt) {
  return refc_obj<httpt_auth_engine::i_httpt_password>(new c_rpt_httpt_password(prompt));
}

object<httpt_password> forced_account_password(const std::string& user, const std::string& password,
                                               const object<httpt_password>& prompt) {
  return object<httpt_password>(new cached_pwd(user, password, prompt));
}

}  // namespace vexa
