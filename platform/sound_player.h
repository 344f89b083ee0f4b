// Plays a sound file with the first player the system has (pw-play, paplay, aplay, found
// through PATH).
#pragma once

#include <string>

namespace plat {

// Starts the player for the file at path; the player's process id (see WaitForProgram in
// platform/program_spawn.h), or -1 when no player was found (ERROR_FILE_NOT_FOUND) or it could
// not start.
int StartSound(const std::string& path);

}  // namespace plat
