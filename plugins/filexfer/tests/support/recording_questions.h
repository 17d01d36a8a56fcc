#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "filexfer/dialog_args.h"

// Answers a run's questions from a list, in order, and notes each question.
// An answer that is null stands for a question that cannot be asked (the
// call throws); when the list runs out every question fails so.
class recording_questions final : public ft::questions {
public:
  struct asked {
    node where;
    std::string handler;
    quorjson::element argument;
  };

  void answer(quorjson::element reply) { replies_.push_back(std::move(reply)); }
  void answer_text(const std::string& text) {
    quorjson::element reply;
    reply.make_string() = text;
    answer(std::move(reply));
  }
  void answer_action(const std::string& action, const std::string& checkbox = "") {
    quorjson::element reply;
    reply["action"].make_string() = action;
    if (!checkbox.empty()) reply["checkbox"].make_string() = checkbox;
    answer(std::move(reply));
  }
  void fail() { answer(quorjson::element()); }

  quorjson::element ask(node where, const std::string& handler, const quorjson::element& argument) override {
    seen.push_back({where, handler, argument});
    if (on_ask) on_ask();
    if (replies_.empty()) throw vexa::exception("no handler");
    quorjson::element reply = std::move(replies_.front());
    replies_.pop_front();
    if (reply.is_null()) throw vexa::exception("no handler");
    return reply;
  }

  // The handler names asked so far, in order.
  std::vector<std::string> handlers() const {
    std::vector<std::string> names;
    for (const asked& a : seen) names.push_back(a.handler);
    return names;
  }

  std::vector<asked> seen;
  // Runs before each answer, as a person acts before answering.
  std::function<void()> on_ask;

private:
  std::deque<quorjson::element> replies_;
};
