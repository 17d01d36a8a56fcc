#include "common/webapi/webapi2utils.h"

#include <utility>

#include "base/tasks/runnable.h"
#include "base/text/url.h"
#include "common/config/configuration.h"

namespace quor_lumvar::webapi2utils {

namespace {

using vexa::webapi2::i_client;
using answer_type = vexa::svar2<quorjson::element>;

vexa::fut<quorjson::element> failed(const vexa::exception& e) {
  vexa::fut<quorjson::element> result;
  result.set_exception(e);
  return result;
}

// Completes target with what source completes with.
void forward(const vexa::fut<quorjson::element>& source, const vexa::fut<quorjson::element>& target) {
  source.then(vexa::executor::immediate(), vexa::runnable_of([source, target] {
                vexa::fut<quorjson::element> out = target;
                try {
                  if (const vexa::exception* e = source.exception()) {
                    out.set_exception(*e);
                  } else {
                    out.set(source.get());
                  }
                } catch (...) {
                }
              }));
}

}  // namespace

// One call that picks between two versions of a method.
class webapi_call_with_fallback final : public vexa::refc_obj_class {
 public:
  webapi_call_with_fallback(std::string grid, std::string newer, std::string older, vexa::refc_obj<i_client> client)
      : grid_(std::move(grid)), newer_(std::move(newer)), older_(std::move(older)), client_(std::move(client)) {}

  // Where the server's answer for this grid is remembered.
  vexa::refc_obj<configuration_i> features() const {
    return configuration_simple("config.grids." + vexa::urlencode(grid_, vexa::urlencode_strict, true) +
                                ".features.webapi2");
  }

  std::string remembered() const { return features()->get(newer_); }

  vexa::fut<quorjson::element> call_known(const std::string& answer, const quorjson::element& arguments) const {
    return call(client_, answer == "true" ? newer_ : older_, arguments);
  }

  vexa::fut<quorjson::element> query_for_method() const {
    quorjson::element arguments;
    arguments.get("method").make_string() = newer_;
    return call(client_, "utils/server/query/1", arguments);
  }

  vexa::fut<quorjson::element> make_call(const answer_type& answer, const quorjson::element& arguments) const {
    const std::string failure = "could not check if method available: " + newer_;
    if (answer.tag() != 1) return failed(vexa::exception(failure + " " + answer.error().description()));
    const quorjson::element* code = answer.value().c_get("result.code");
    if (!code) return failed(vexa::exception(failure));
    const std::string* text = code->c_string();
    const bool available = text && *text == "OK";
    features()->set(newer_, available ? "true" : "false");
    return call(client_, available ? newer_ : older_, arguments);
  }

 private:
  const std::string grid_;
  const std::string newer_;
  const std::string older_;
  const vexa::refc_obj<i_client> client_;
};

vexa::fut<quorjson::element> call(const vexa::refc_obj<i_client>& client, const std::string& method,
                                  const quorjson::element& arguments) {
  try {
    return client->call(method, arguments);
  } catch (const vexa::exception& e) {
    return failed(e);
  } catch (...) {
    return failed(vexa::exception("cannot create json element"));
  }
}

vexa::fut<quorjson::element> call_with_fallback(const std::string& grid, const vexa::executor& executor,
                                                const vexa::refc_obj<i_client>& client, const std::string& newer,
                                                const std::string& older, const quorjson::element& arguments) {
  vexa::refc_obj<webapi_call_with_fallback> state(new webapi_call_with_fallback(grid, newer, older, client));
  const std::string known = state->remembered();
  if (!known.empty()) return state->call_known(known, arguments);
  vexa::fut<quorjson::element> result;
  executor.execute(vexa::runnable_of([state, executor, arguments, result] {
    const vexa::fut<quorjson::element> query = state->query_for_method();
    query.then(vexa::executor::immediate(), vexa::runnable_of([state, executor, arguments, result, query] {
                 const vexa::exception* e = query.exception();
                 const answer_type answer = e ? answer_type::of_exception(*e) : answer_type::of_value(query.get());
                 executor.execute(vexa::runnable_of(
                     [state, arguments, result, answer] { forward(state->make_call(answer, arguments), result); }));
               }));
  }));
  return result;
}

std::string printable_reply(const quorjson::element& reply, bool mask_sid) {
  quorjson::element shown = reply;
  if (mask_sid && shown.c_get("data.sid")) shown.get("data.sid").make_string() = "***";
  if (shown.c_get("result.hs")) shown.get("result.hs").make_string() = "***";
  return shown.to_javascript();
}

}  // namespace quor_lumvar::webapi2utils
