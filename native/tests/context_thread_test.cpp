// The application context is built on a thread of its own and handed back to run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "lib.hpp"

namespace {

// The tests compare the address of this array with the file list that ends up in the context, so
// both entries can stay empty; only their count and location are checked.
const shell::EmbeddedFile kFiles[] = {
    {"/index.html", {}},
    {"/assets/app.js", {}},
};
const shell::EmbeddedAssets kAssets{kFiles};

}  // namespace

// The builder notes, from inside itself, which thread runs it and that thread's name and stack
// size. It then marks the context it returns, so the value the caller gets can be traced back to
// this builder.
TEST(ContextThread, BuilderResultIsDeliveredFromItsOwnThread) {
  pthread_t caller = pthread_self();
  bool other_thread = false;
  std::string thread_name;
  std::size_t stack_size = 0;
  auto context = vendrel::create_context(
      [&](shell::EmbeddedAssets assets) {
        other_thread = !pthread_equal(pthread_self(), caller);
        // Linux thread names hold at most 15 characters plus the terminating zero, so 16 bytes
        // always fit; "create-context" has 14.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_name = name;
        pthread_attr_t attr;
        // Fills attr with the attributes of the running thread; it must be destroyed once the
        // stack size has been read.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack_size);
        pthread_attr_destroy(&attr);
        auto built = run::inner(assets);
        built.config.product_name = "built on the thread";
        return built;
      },
      kAssets);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(thread_name, "create-context");
  // 8388608 bytes is 8 MiB: the builder's thread must get at least that much stack.
  EXPECT_GE(stack_size, std::size_t{8388608});
  EXPECT_EQ(context.config.product_name, "built on the thread");
  // Pointers, not contents, are compared: the assets handed through the builder must still refer
  // to kFiles itself.
  EXPECT_EQ(context.assets.files.data(), kFiles);
  EXPECT_EQ(context.assets.files.size(), 2u);
}

TEST(ContextThread, GeneratedContextCarriesTheManifest) {
  auto context = run::inner(kAssets);
  EXPECT_EQ(context.config.product_name, "Vendrel");
  EXPECT_EQ(context.config.identifier, "com.tolvane.translate");
  EXPECT_EQ(context.config.main_binary_name, "TolvaneTranslate");
  EXPECT_EQ(context.config.version, VENDREL_VERSION);
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& window = context.config.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Vendrel");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.width, 1300);
  EXPECT_EQ(window.height, 800);
  EXPECT_EQ(context.package_info.name, "Vendrel");
  EXPECT_EQ(context.package_info.version.to_string(), VENDREL_VERSION);
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  EXPECT_EQ(context.default_window_icon.rgba, std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(context.assets.files.data(), kFiles);
}

// A std::exception from the builder is reported with the thread's name and its what() text,
// followed by a second line, and the process exits with 101.
TEST(ContextThreadDeathTest, FailedBuildEndsTheProcessWithStatus101) {
  EXPECT_EXIT(vendrel::create_context(
                  [](shell::EmbeddedAssets) -> shell::Context {
                    throw std::runtime_error("bad development-server address");
                  },
                  kAssets),
              testing::ExitedWithCode(101),
              "thread 'create-context' failed: bad development-server address\n"
              "failed to create the generated application context\n");
}

// A thrown int has no message of its own, so the builder's report falls back to "unknown failure".
TEST(ContextThreadDeathTest, RunEndsWith101BeforeTheShellStarts) {
  // The whole of standard error: the builder's report, then run's one line.
  EXPECT_EXIT(
      vendrel::run_with_context_builder([](shell::EmbeddedAssets) -> shell::Context { throw 42; }),
      testing::ExitedWithCode(101),
      "^thread 'create-context' failed: unknown failure\n"
      "failed to create the generated application context\n$");
}

// Running out of memory is handled apart from other exceptions: the process is killed by SIGABRT
// after a message naming the thread, instead of exiting with 101.
TEST(ContextThreadDeathTest, ExhaustedMemoryAbortsWithoutStatus101) {
  EXPECT_EXIT(vendrel::create_context(
                  [](shell::EmbeddedAssets) -> shell::Context { throw std::bad_alloc(); }, kAssets),
              testing::KilledBySignal(SIGABRT), "memory allocation failed in thread 'create-context'");
}
