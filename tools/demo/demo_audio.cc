// parley-demo-audio: the compiled helper of scripts/demo and of the install
// test. `free-port` prints a TCP port on 127.0.0.1 that the kernel handed
// out a moment ago; `who-heard-whom` reads the participants' recordings and
// a plan of the demo's phases, prints the table of who heard whom and says
// whether the audio flowed as the plan expects. Single-threaded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/audio_analysis.h"
#include "tools/demo/who_heard_whom.h"

namespace {

using parley::demo::AnalysePlan;
using parley::demo::ParsePlan;
using parley::demo::Plan;
using parley::demo::PlanResult;

const char kUsage[] =
    "Usage: parley-demo-audio free-port\n"
    "       parley-demo-audio who-heard-whom PLAN\n"
    "\n"
    "free-port       prints a TCP port on 127.0.0.1 that was free a moment\n"
    "                ago (bound to port 0 and released)\n"
    "who-heard-whom  reads the plan (tab-separated lines, see\n"
    "                tools/demo/who_heard_whom.h) and the recordings it\n"
    "                names, prints the table of who heard whom, and exits 0\n"
    "                when every receiver heard exactly the senders the plan\n"
    "                expects, 1 when not, 2 when the plan cannot be read\n";

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

int WhoHeardWhom(const std::string& plan_path) {
  std::ifstream in(plan_path);
  if (!in) {
    std::cerr << "parley-demo-audio: cannot read " << plan_path << "\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  Plan plan;
  std::string error;
  if (!ParsePlan(text.str(), &plan, &error)) {
    std::cerr << "parley-demo-audio: " << plan_path << ": " << error << "\n";
    return 2;
  }
  std::map<std::string, parley::testing::WavAudio> recordings;
  std::map<std::string, int64_t> offsets;
  for (const auto& p : plan.participants) {
    parley::testing::WavAudio audio;
    // A receiver that never got audio may have an empty file; its cells
    // then read "no audio".
    if (!parley::testing::ReadWav(p.recording, &audio, &error)) {
      std::cerr << "parley-demo-audio: " << error << "\n";
      continue;
    }
    recordings[p.name] = std::move(audio);
    offsets[p.name] = parley::demo::WavDataOffset(p.recording);
  }
  PlanResult result = AnalysePlan(plan, recordings, offsets);
  std::cout << parley::demo::FormatTable(plan, result);
  return result.all_as_expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "free-port" && argc == 2) {
    int port = FreePort();
    if (port == 0) {
      std::perror("parley-demo-audio: free-port");
      return 1;
    }
    std::printf("%d\n", port);
    return 0;
  }
  if (command == "who-heard-whom" && argc == 3) return WhoHeardWhom(argv[2]);
  std::fputs(kUsage, command == "--help" ? stdout : stderr);
  return command == "--help" ? 0 : 2;
}
