#pragma once
// Which web-authentication session the program plays on this desktop: the user's browser (the callback link
// arrives through a later launch), or, with BRIMLET_WEB_AUTH=follow (tests), the program itself following the
// sign-in address's redirects to the callback.
namespace brimlet::app {

void install_web_auth_session();

}  // namespace brimlet::app
