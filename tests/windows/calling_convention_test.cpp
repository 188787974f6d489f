// The calling convention of the x86 export, measured at the machine level:
// the four arguments are pushed by hand, the export (found with
// GetProcAddress, as an installer engine finds it) is called, and the stack
// pointer after the return is compared with the one before the pushes, for
// setPermissions and setPermissionsW alike. A __stdcall callee removes its
// 16 bytes of arguments itself, so the two are equal; a cdecl callee leaves
// them, and a host that declared the export the Windows-API way would then run
// on with a stack 16 bytes off at every call.
//
// Two functions of this program, one of each convention, are measured the
// same way first: they show that the measurement tells the conventions
// apart. The probe needs 32-bit x86 and is built for it only.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "windows_test_support.h"

#if !defined(__i386__)
#error "calling_convention_test.cpp is for 32-bit x86 builds only"
#endif

namespace {

using RawFunction = void *;

// The four arguments of either export, as they are pushed.
struct Arguments {
  const void *path;
  int mode;
  void *failedPathArray;
  int *failedPathCount;
};

struct Measured {
  int result;
  std::uint32_t bytesLeft;  // argument bytes still on the stack afterwards
};

// Pushes the arguments right to left, calls function, and reads the stack
// pointer back before restoring it. Every operand is in a register: an
// operand addressed relative to %esp would move with the pushes.
Measured callAndMeasure(RawFunction function, const Arguments &arguments) {
  Measured measured{};
  const Arguments *block = &arguments;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "pushl 12(%[block])\n\t"
      "pushl 8(%[block])\n\t"
      "pushl 4(%[block])\n\t"
      "pushl 0(%[block])\n\t"
      "call *%[function]\n\t"
      "movl %%esi, %%ecx\n\t"
      "subl %%esp, %%ecx\n\t"
      "movl %%esi, %%esp\n\t"
      : "=a"(measured.result), "=c"(measured.bytesLeft)
      : [block] "r"(block), [function] "r"(function)
      : "esi", "edx", "memory", "cc");
  return measured;
}

extern "C" int __cdecl cdeclControl(const void *, int mode, void *, int *) {
  return mode;
}
extern "C" int __stdcall stdcallControl(const void *, int mode, void *, int *) {
  return mode;
}

TEST(CallingConventionTest, MeasurementTellsTheConventionsApart) {
  struct Row {
    const char *name;
    RawFunction function;
    std::uint32_t bytesLeft;
  };
  const Row rows[] = {
      {"cdecl", reinterpret_cast<RawFunction>(&cdeclControl), 16},
      {"stdcall", reinterpret_cast<RawFunction>(&stdcallControl), 0},
  };
  for (const Row &row : rows) {
    Arguments arguments{"unused", 42, nullptr, nullptr};
    Measured measured = callAndMeasure(row.function, arguments);
    EXPECT_EQ(measured.result, 42) << row.name;
    EXPECT_EQ(measured.bytesLeft, row.bytesLeft) << row.name;
  }
}

class ExportConventionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wintest::SetPermissionsFunction function = nullptr;
    library_ = wintest::loadSetperm(&function);
    ASSERT_NE(library_, nullptr) << "setperm.dll does not load";
    ASSERT_NE(function, nullptr) << "no export setPermissions";
    ansi_ = reinterpret_cast<RawFunction>(function);
    wintest::SetPermissionsWFunction wideFunction = nullptr;
    wideLibrary_ = wintest::loadSetpermWide(&wideFunction);
    ASSERT_NE(wideFunction, nullptr) << "no export setPermissionsW";
    wide_ = reinterpret_cast<RawFunction>(wideFunction);
    scratch_ = wintest::scratchDirectory(L"setperm-convention-");
    ASSERT_FALSE(scratch_.empty());
    wintest::removeTree(scratch_);
    ASSERT_TRUE(CreateDirectoryW(scratch_.c_str(), nullptr));
  }
  void TearDown() override {
    if (!scratch_.empty()) wintest::removeTree(scratch_);
    if (wideLibrary_ != nullptr) FreeLibrary(wideLibrary_);
    if (library_ != nullptr) FreeLibrary(library_);
  }

  HMODULE library_ = nullptr;
  HMODULE wideLibrary_ = nullptr;
  RawFunction ansi_ = nullptr;
  RawFunction wide_ = nullptr;
  std::wstring scratch_;
};

// Each way out of either export (success, a missing path, a path that
// cannot be queried) returns with the arguments removed.
TEST_F(ExportConventionTest, CalleeRemovesItsArgumentsOnEveryReturn) {
  // A directory of a name no legacy code page holds, for the wide export.
  const std::wstring named = scratch_ + L"\\\u0414\u30c7\U0001F600";
  ASSERT_TRUE(CreateDirectoryW(named.c_str(), nullptr));
  std::string root(scratch_.begin(), scratch_.end());  // ASCII temp path
  struct Row {
    const char *name;
    std::string path;       // for setPermissions
    std::wstring widePath;  // for setPermissionsW
    int expectedResult;
  };
  const Row rows[] = {
      {"existing directory", root, named, SETPERM_OK},
      {"missing file", root + "\\absent.txt", named + L"\\absent.txt",
       SETPERM_NOT_FOUND},
      {"missing parent", root + "\\absent\\child.txt",
       named + L"\\absent\\child.txt", SETPERM_FAILED},
  };
  for (const Row &row : rows) {
    for (bool wide : {false, true}) {
      std::string label = std::string(row.name) +
                          (wide ? ", setPermissionsW" : ", setPermissions");
      void *failed = wintest::kArraySentinel;
      int count = wintest::kCountSentinel;
      Arguments arguments{wide ? static_cast<const void *>(row.widePath.c_str())
                               : static_cast<const void *>(row.path.c_str()),
                          MODE_ADMINS_ONLY, &failed, &count};
      Measured measured = callAndMeasure(wide ? wide_ : ansi_, arguments);
      EXPECT_EQ(measured.result, row.expectedResult) << label;
      EXPECT_EQ(measured.bytesLeft, 0u)
          << label << ": the caller's stack is off after the call";
      EXPECT_EQ(failed, wintest::kArraySentinel) << label;
      EXPECT_EQ(count, wintest::kCountSentinel) << label;
    }
  }
}

}  // namespace
