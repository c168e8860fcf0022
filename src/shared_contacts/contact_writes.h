#pragma once
// Creating, updating and merging one shared contact: the document and photo go to the service as a multipart
// form, the contact is fetched again (the service's own answer standing in when that fails), cached, and the
// cached detail is the answer, after one change event.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "shared_contacts/commands.h"
#include "shared_contacts/contact_form.h"

namespace brimlet::shared_contacts::client {

// Each answers the service's write answer: its member "data" when the body is an object holding one, else the
// body. The service's 400 is CONTACT_VALIDATION; for update and merge its 404 is NOT_FOUND.
asio::awaitable<Result<nlohmann::json>> post_contact(ClientContext ctx, models::MainContext context, std::string data,
                                                     std::optional<PhotoFilePayload> photo);
asio::awaitable<Result<nlohmann::json>> put_contact(ClientContext ctx, models::MainContext context, std::string id,
                                                    std::string data, std::optional<PhotoFilePayload> photo,
                                                    bool photo_delete);
asio::awaitable<Result<nlohmann::json>> patch_contact(ClientContext ctx, models::MainContext context, std::string id,
                                                      std::string data, std::optional<PhotoFilePayload> photo);

}  // namespace brimlet::shared_contacts::client

namespace brimlet::shared_contacts::commands {

// The member "id" of an object as text (an integer in decimal); NETWORK "error.shared_contacts.save_failed"
// "response missing id" otherwise.
Result<std::string> extract_contact_id(const nlohmann::json& value);

asio::awaitable<Result<models::SharedContactDetail>> upsert_and_read_contact_detail(SharedContactsDeps deps,
                                                                                    nlohmann::json contact);
asio::awaitable<Result<models::SharedContactDetail>> refetch_and_upsert_contact_detail(SharedContactsDeps deps,
                                                                                       models::MainContext context,
                                                                                       nlohmann::json write_answer);

asio::awaitable<Result<models::SharedContactDetail>> create_shared_contact(SharedContactsDeps deps, std::string data_json,
                                                                           std::optional<client::PhotoFilePayload> photo);
asio::awaitable<Result<models::SharedContactDetail>> update_shared_contact(SharedContactsDeps deps, std::string id,
                                                                           std::string data_json,
                                                                           std::optional<client::PhotoFilePayload> photo,
                                                                           bool photo_delete);
asio::awaitable<Result<models::SharedContactDetail>> merge_shared_contact(SharedContactsDeps deps, std::string id,
                                                                          std::string data_json,
                                                                          std::optional<client::PhotoFilePayload> photo);

}  // namespace brimlet::shared_contacts::commands
