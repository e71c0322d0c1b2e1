// A stand-in game that forks and exits at once, as launchers do: the child keeps the name, plays for
// the milliseconds on the first line of "game.cfg" in its working folder, writes "played" into the
// file on the third line, and last creates the file on the second line.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

int main() {
  std::ifstream cfg("game.cfg");
  std::string ms, exited, save;
  std::getline(cfg, ms);
  std::getline(cfg, exited);
  std::getline(cfg, save);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  ::setsid();
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
  if (!save.empty()) std::ofstream(save) << "played";
  const std::string tmp = exited + ".tmp";
  std::ofstream(tmp) << "exited";
  std::rename(tmp.c_str(), exited.c_str());
  return 0;
}
