#include <fmt/core.h>

#include "app/app.h"
#include "version.h"

int main() {
  auto app = app::NewApp(app::DefaultAppSettings());
  // The window arrives with the application shell; until then the program only says what it is.
  fmt::print("Kavrimonde {}\n", kavrimonde::kAppVersion);
  return 0;
}
