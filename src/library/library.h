// The script function library beyond the script layer's own globals: every module's
// registration, installed on each job's interpreter.
#pragma once

#include <string>

#include "library/notifications/twilio.h"

namespace ombrix::script {
class Binder;
}

namespace ombrix::library {

// What the program's settings decide for the library.
struct LibrarySettings {
  // Base address of the Twilio REST API (`twiliourl`), "scheme://host[:port]".
  std::string twilio_url = std::string(kTwilioApiUrl);
};

// The whole library with the default settings.
void InstallLibrary(script::Binder& bind);
void InstallLibraryWith(script::Binder& bind, const LibrarySettings& settings);

// One registration per module (each in its module's *_bindings.cpp).
void InstallLocalFiles(script::Binder& bind);
void InstallProcesses(script::Binder& bind);
void InstallFsWatcher(script::Binder& bind);
void InstallRemoteWatcher(script::Binder& bind);
void InstallSqlCli(script::Binder& bind);
void InstallHttpCli(script::Binder& bind);
void InstallNotifications(script::Binder& bind, const LibrarySettings& settings);
void InstallOpenPgp(script::Binder& bind);
void InstallImages(script::Binder& bind);

}  // namespace ombrix::library
