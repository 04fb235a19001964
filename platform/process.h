// What the server asks of its own process: modes of the files it makes, no core dumps, and
// memory that held a secret overwritten once it is no longer needed.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// From now on, files and folders are made for the process's own account and group only
// (POSIX: umask 027), and the process leaves no core dump and cannot be read by other
// processes of its account (Linux: not dumpable), since its memory holds the key schedule.
// Nothing to do on Windows, where a file inherits the rights of its folder.
void ProtectProcess();

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot leave out.
void WipeMemory(void* data, size_t size);

// The computer's name (its host name), in the 8-bit code page; empty when it has none.
std::string ComputerName();

// Names the calling thread (at most 15 characters), so that tools that list a process's
// threads (top -H, /proc) tell them apart. Nothing on Windows.
void NameThisThread(const char* name);

// Whether the process's standard error goes to a terminal (a console on Windows), where a
// line that is rewritten in place can show a long command's progress.
bool StandardErrorIsTerminal();

}  // namespace platform
