#pragma once
// Decoding of Google Tasks answers; a repeated member, a missing "id" or a wrong type refuses the whole answer.
#include <expected>
#include <string>
#include <string_view>

#include "gmail/tasks/models.h"

namespace brimlet::gmail::tasks::decode {

std::expected<models::GTask, std::string> task(std::string_view body);
std::expected<models::GTasksResponse, std::string> tasks_page(std::string_view body);
std::expected<models::TaskListsResponse, std::string> lists_page(std::string_view body);

}  // namespace brimlet::gmail::tasks::decode
