#pragma once

// Single instance without a session bus: a per-user lock file decides which
// process is the running instance, and a UNIX socket beside it carries a later
// launch's arguments to it. Used only when D-Bus cannot be reached. When even
// the socket cannot be set up, a lock alone (Channel::None) still keeps a
// second instance from starting; a later launch then cannot hand anything over.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tavo {

enum class InstanceRole { Primary, Secondary };
enum class InstanceChannel { Socket, None };
// What became of a hand-over: taken by the running instance, or refused because
// it is ending (or already gone) — the launch may then become the next instance.
enum class HandOver { Delivered, Refused };

class InstanceLock {
public:
    // `dir` holds the lock file and the socket; it is created (0700) if needed.
    explicit InstanceLock(std::filesystem::path dir,
                          InstanceChannel channel = InstanceChannel::Socket);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock if nobody holds it (and then listens on the socket).
    Result<InstanceRole> acquire();
    // Primary: delivers every later launch's arguments on the GLib main context;
    // `on_arguments` answers whether it took them (false once the application ends).
    void listen(std::function<bool(std::vector<std::string>)> on_arguments);
    // Primary, when the application starts to end: no new launch is accepted,
    // the lock itself stays held until release().
    void stop_listening();
    // Secondary: hands the arguments to the primary and waits for its receipt.
    Result<HandOver> hand_over(const std::vector<std::string>& args) const;
    // Gives up the lock and the socket (before the program replaces itself).
    void release();

private:
    std::filesystem::path m_dir;
    InstanceChannel m_channel;
    int m_lock_fd = -1;
    int m_listen_fd = -1;
    unsigned m_watch = 0;
    std::function<bool(std::vector<std::string>)> m_on_arguments;

    std::filesystem::path socket_path() const;
    static int on_connection(int fd, unsigned condition, void* data);
};

// $XDG_RUNTIME_DIR when set, else the user's cache folder, + the application id.
std::filesystem::path default_instance_dir();

}  // namespace tavo
