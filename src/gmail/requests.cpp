/*
 * Builds each body as an ordered JSON object and hands it to compact as the last step. Members
 * come out in the order they are first assigned, so moving an assignment changes the text sent.
 */
#include "gmail/requests.h"

#include <nlohmann/json.hpp>

namespace brimlet::gmail::client {
namespace {

using Ordered = nlohmann::ordered_json;

void put_labels(Ordered& body, const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  // With both lists empty neither member is written, and modify_request_body gives {}.
  if (!add.empty()) body["addLabelIds"] = add;
  if (!remove.empty()) body["removeLabelIds"] = remove;
}

// Texts here come from IPC JSON and Gmail, so they are UTF-8; a stray byte is replaced rather than thrown.
std::string compact(const Ordered& body) { return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Shared by drafts and sends, which differ only in that a draft nests this object under message.
// An absent thread id is left out, but an empty string that is present is still written.
Ordered raw_member(std::string_view raw, const std::optional<std::string>& thread_id) {
  Ordered message = Ordered::object();
  message["raw"] = std::string(raw);
  if (thread_id) message["threadId"] = *thread_id;
  return message;
}

}  // namespace

std::string draft_request_body(std::string_view raw, const std::optional<std::string>& thread_id) {
  Ordered body = Ordered::object();
  body["message"] = raw_member(raw, thread_id);
  return compact(body);
}

std::string send_request_body(std::string_view raw, const std::optional<std::string>& thread_id) {
  return compact(raw_member(raw, thread_id));
}

std::string label_request_body(std::string_view name) {
  Ordered body = Ordered::object();
  body["name"] = std::string(name);
  return compact(body);
}

std::string modify_request_body(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
  Ordered body = Ordered::object();
  put_labels(body, add, remove);
  return compact(body);
}

std::string batch_modify_request_body(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                                      const std::vector<std::string>& remove) {
  Ordered body = Ordered::object();
  // Set before the labels so that the ids lead: id a with label X added and none removed gives
  // {"ids":["a"],"addLabelIds":["X"]}.
  body["ids"] = ids;
  put_labels(body, add, remove);
  return compact(body);
}

std::string batch_delete_request_body(const std::vector<std::string>& ids) {
  Ordered body = Ordered::object();
  body["ids"] = ids;
  return compact(body);
}

}  // namespace brimlet::gmail::client
