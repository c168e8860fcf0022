#include "photo_cache/allowlist.h"

#include "ascii/ascii.h"
#include "platform/url/url.h"

namespace brimlet::photo_cache {

Allowlist build_allowlist(const platform::http::BackendEndpoints& endpoints) {
  Allowlist out;
  for (const std::string* base : {&endpoints.api_base, &endpoints.mailbox_base, &endpoints.schedule_send_base,
                                  &endpoints.secure_mail_base, &endpoints.shared_contacts_base, &endpoints.logo_base,
                                  &endpoints.quorvane_api_base}) {
    auto url = platform::url::parse(*base);
    if (!url || !url->has_host() || url->host.empty()) continue;
    out.push_back(ascii::lower(url->host));
  }
  out.emplace_back(kGooglePhotoDomain);
  out.emplace_back(kDirectoryPhotoDomain);
  return out;
}

const std::shared_ptr<const Allowlist>& allowlist_hosts() {
  static const std::shared_ptr<const Allowlist> list =
      std::make_shared<const Allowlist>(build_allowlist(platform::http::backend_endpoints()));
  return list;
}

}  // namespace brimlet::photo_cache
