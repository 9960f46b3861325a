#pragma once

// What a confined command reaches of the kernel's key store: nothing. The keys of the session the
// program was started in, and the per-account keyring every process of the account shares (also
// from a user namespace of its own, by its number), stay out of its reach: the key calls refused by
// a seccomp filter bubblewrap sets, a new empty session keyring, and the kernel's lists of keys read
// empty in its /proc (`mount_arguments`).

#include <string>

namespace tolvet::platform {

// A compiled seccomp filter (classic BPF, as bubblewrap's "--seccomp" reads it) under which the
// key store's three calls (add_key, request_key, keyctl) fail with EPERM, by every calling
// convention a process of this machine may use; every other call passes. A call of an
// architecture the filter does not know fails with EPERM.
std::string key_calls_filter();

// In a child about to start a program: gives it a new, empty session keyring of its own, so that it
// possesses none of the keys of the session it came from. 0, or the errno of the failure; also 0
// where this process may not use the key store at all (then neither may the program).
// Async-signal-safe.
int join_new_session_keyring();

}  // namespace tolvet::platform
