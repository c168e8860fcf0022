/*
 * Assembles the application context from constants and keeps the one instance the process reads. A
 * build can run on a separate thread, whose result or failure text comes back through a job on the
 * caller's stack. The finished context is then installed in a single slot, which has no lock, so
 * installing must be over before other threads read it.
 */
#include "manifest/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#include "app/build_info.h"
#include "manifest/default_icon.h"
#include "manifest/identity.h"
#include "manifest/security_policy.h"

namespace brimlet::manifest {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

std::unique_ptr<const AppContext>& installed() {
  static std::unique_ptr<const AppContext> slot;
  return slot;
}

// Shared by the two threads without a lock: the worker writes it, and the caller reads it only
// after the join.
struct ContextJob {
  std::function<AppContext()> build;
  std::optional<AppContext> result;
  std::string failure;
};

// No exception may leave a thread's start function, as that would terminate the process, so each
// one becomes text in the job.
void* run_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->result.emplace(job->build());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

bool parses_as_url(std::string_view text) {
  auto scheme_end = text.find("://");
  return scheme_end != std::string_view::npos && scheme_end > 0 && text.size() > scheme_end + 3;
}

}  // namespace

AppContext build_context(AssetProvider assets) {
  AppConfig config;
  config.product_name = kProductName;
  config.identifier = kIdentifier;
  config.windows = window_definitions();
  config.policy = active_policy();
  if (!parses_as_url(kDevelopmentServer)) throw std::runtime_error("the development server URL does not parse");
  config.development_server = kDevelopmentServer;
  config.frontend_folder = "../dist";

  auto version = parse_semver(app::app_version());
  if (!version) throw std::runtime_error("the package version does not parse: " + std::string(app::app_version()));
  PackageInfo package{std::string(kProductName), *version, std::string(app::app_version()), std::string(kAuthors),
                      std::string(kDescription), std::string(kPackageName)};

  return AppContext{std::move(config), std::move(package), default_window_icon(), build_manifests(),
                    build_grant_table(), std::move(assets)};
}

AppContext build_on_context_thread(std::function<AppContext()> build) {
  ContextJob job{std::move(build), std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = ::pthread_attr_init(&attributes) == 0 &&
                 ::pthread_attr_setstacksize(&attributes, kContextStack) == 0 &&
                 ::pthread_create(&thread, &attributes, run_context_job, &job) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(kFatalStatus);
  }
  ::pthread_setname_np(thread, "app-context");
  ::pthread_join(thread, nullptr);
  // Empty only when the build threw, in which case the failure text is set.
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.failure.c_str());
    std::fflush(stderr);
    std::_Exit(kFatalStatus);
  }
  return std::move(*job.result);
}

void install_context(AppContext context) {
  // A later call is ignored, so references already handed out by context() stay valid.
  if (!installed()) installed() = std::make_unique<const AppContext>(std::move(context));
}

bool has_context() noexcept { return installed() != nullptr; }

// Throws when called before install_context; has_context() tells beforehand.
const AppContext& context() {
  if (!installed()) throw std::logic_error("the application context is not built yet");
  return *installed();
}

}  // namespace brimlet::manifest
