// The check made before a room's audio bridge is entered: it names the
// cause and the fix when this machine cannot make a call (no address ICE
// can gather on, a GStreamer element missing), and finds nothing wrong
// otherwise. Each case runs the probe in its own environment.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

// The probe's one line of output, run through `prefix` (a shell text).
std::string Probe(const std::string& prefix, const std::string& ice) {
  const std::string command =
      prefix + " " + PARLEY_MEDIA_SETUP_PROBE + " '" + ice + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "not run";
  std::array<char, 512> line{};
  std::string out;
  while (fgets(line.data(), line.size(), pipe) != nullptr) out += line.data();
  pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool BareNamespaceAvailable() {
  return std::system(
             "unshare --user --map-root-user --net true "
             ">/dev/null 2>&1") == 0;
}

struct SetupCase {
  const char* name;
  const char* prefix;  // how the probe is run
  const char* ice;     // the ice_addresses option
  bool needs_namespace;
  const char* problem;  // "" when a call can be made
};

TEST(MediaSetup, NamesTheCauseAndTheFix) {
  const std::string empty_dir = ::testing::TempDir() + "parley-no-plugins";
  const std::string no_plugins =
      "mkdir -p " + empty_dir +
      " && env GST_PLUGIN_SYSTEM_PATH_1_0=" + empty_dir +
      " GST_PLUGIN_PATH_1_0=" + empty_dir + " GST_REGISTRY_1_0=" + empty_dir +
      "/registry.bin";
  const std::string bare = "unshare --user --map-root-user --net";
  const SetupCase kCases[] = {
      {"only loopback", bare.c_str(), "", true,
       "no non-loopback IPv4 address: set ice_addresses"},
      {"only loopback, ice_addresses given", bare.c_str(), "127.0.0.2", true,
       ""},
      {"no GStreamer plugins", no_plugins.c_str(), "127.0.0.2", false,
       "GStreamer element webrtcbin missing: install the Debian package "
       "gstreamer1.0-plugins-bad"},
      {"everything there", "", "127.0.0.2", false, ""},
  };
  const bool have_namespace = BareNamespaceAvailable();
  for (const SetupCase& row : kCases) {
    SCOPED_TRACE(row.name);
    if (row.needs_namespace && !have_namespace) {
      std::printf("no unprivileged network namespace: \"%s\" not run\n",
                  row.name);
      continue;
    }
    EXPECT_EQ(Probe(row.prefix, row.ice), row.problem);
  }
}

}  // namespace
