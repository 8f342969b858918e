#pragma once

// Test-only: a hook that makes the system calls of save_settings fail on
// demand, so tests can simulate a full disk or an interrupted write without
// privileges. The application never sets it.

#include <cstddef>
#include <functional>

namespace tavo::settings_testing {

enum class SaveStep { OpenTemporary, Write, SyncFile, Close, Rename, SyncDirectory };

// Called before each of those system calls. Returning 0 lets the call run;
// returning an errno value makes it fail with that error instead (the
// descriptor is still closed for Close). For Write, `size` holds the number of
// bytes about to be written, and lowering it makes the write a partial one.
using FaultHook = std::function<int(SaveStep step, std::size_t& size)>;

// Installs the hook (an empty function removes it). Set it only while no save runs.
void set_fault_hook(FaultHook hook);

}  // namespace tavo::settings_testing
