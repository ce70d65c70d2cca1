// The token store's read-back of a record block that the installer library filled: whatever
// 1792 bytes and result the library answers, ReadAuthTokenFromFile takes each of the six
// fields after the user id up to its first zero byte and never beyond its 256 bytes, ignores
// the user id field, and on a 0 result reports "not found" and leaves its outputs alone.
//
// Input: bytes 0-1791 are the answered block (zero-padded when the input is shorter), byte
// 1792 (when present, read as signed) the entry's result (else 1), and any further bytes the
// user id that is asked for (else "fuzz-user"). A user id that does not fit its field, or
// holds a zero byte, must be refused without asking the library.
#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "standins/HostControl.h"
#include "standins/Support.h"
#include "standins/TraceControl.h"

namespace {

using fuzz_support::Require;

constexpr std::size_t kFieldSize = DataSyncUtils::OauthDetails::FIELD_SIZE;
constexpr std::size_t kBlockSize = sizeof(DataSyncUtils::OauthDetails);
constexpr char kLicense[] = "FUZZ-LICENSE";

using SetEntry = void(const unsigned char*, int, const char*, const char*);
using ReadCallsEntry = int();
using ProblemEntry = const char*();

struct Module {
  SetEntry* set = nullptr;
  ReadCallsEntry* readCalls = nullptr;
  ProblemEntry* problem = nullptr;
};
Module g_module;

// The text of field `index` of `block` up to its first zero byte, at most the whole field.
std::string FieldText(const std::array<unsigned char, kBlockSize>& block, std::size_t index) {
  std::string text;
  for (std::size_t i = index * kFieldSize; i < (index + 1) * kFieldSize && block[i] != 0; ++i) {
    text.push_back(static_cast<char>(block[i]));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string path = std::string(ANSWERING_INSTALLER_DIR) + "/libORLAINSTAL.so";
  // Kept loaded for the whole run, so every store that loads the module sees this state.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    std::abort();
  }
  g_module.set = reinterpret_cast<SetEntry*>(dlsym(handle, "AnsweringInstallerSet"));
  g_module.readCalls =
      reinterpret_cast<ReadCallsEntry*>(dlsym(handle, "AnsweringInstallerReadCalls"));
  g_module.problem = reinterpret_cast<ProblemEntry*>(dlsym(handle, "AnsweringInstallerProblem"));
  Require(g_module.set && g_module.readCalls && g_module.problem, "the module lacks its entries");
  standins::host::SetStartupDir(std::string(ANSWERING_INSTALLER_DIR) + "/");
  standins::host::SetDirectory(BaseDirectory::InstallerData, "/nonexistent/fuzz-records");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<unsigned char, kBlockSize> block{};
  std::memcpy(block.data(), data, std::min(size, kBlockSize));
  const int result = size > kBlockSize ? static_cast<int8_t>(data[kBlockSize]) : 1;
  const std::string user =
      size > kBlockSize + 1
          ? std::string(reinterpret_cast<const char*>(data) + kBlockSize + 1, size - kBlockSize - 1)
          : std::string("fuzz-user");
  const bool userFits = user.size() < kFieldSize && user.find('\0') == std::string::npos;
  g_module.set(block.data(), result, kLicense, userFits ? user.c_str() : "");

  std::array<std::string, 6> outputs = {"before-0", "before-1", "before-2",
                                        "before-3", "before-4", "before-5"};
  const std::array<std::string, 6> before = outputs;
  bool found = false;
  {
    DataSyncUtils::CPersistentAuthToken store;
    Require(store.Init(), "the answering module did not initialize");
    found = store.ReadAuthTokenFromFile(kLicense, user, outputs[0], outputs[1], outputs[2],
                                        outputs[3], outputs[4], outputs[5]);
  }

  Require(*g_module.problem() == '\0', g_module.problem());
  if (!userFits) {
    Require(g_module.readCalls() == 0, "a user id that does not fit its field was sent");
    Require(!found && outputs == before, "a refused read changed its outputs");
  } else {
    Require(g_module.readCalls() == 1, "the library was not asked exactly once");
    if (result == 0) {
      Require(!found, "a 0 result was taken as found");
      Require(outputs == before, "a read that found nothing changed its outputs");
      const auto messages = standins::trace::Captured();
      Require(messages.size() == 1 && messages[0].level == standins::trace::Level::kInfo &&
                  messages[0].text == u"PAT: User data not found.",
              "a read that found nothing did not say so");
    } else {
      Require(found, "a nonzero result was not taken as found");
      for (std::size_t field = 0; field < outputs.size(); ++field) {
        // Output k is the block's field k + 1: the user id field is never read back.
        Require(outputs[field] == FieldText(block, field + 1),
                "a field was not read up to its first zero byte within its 256 bytes");
      }
    }
  }
  // Nothing may pile up over millions of runs.
  standins::trace::Clear();
  standins::CallJournal::Global().Clear();
  return 0;
}
