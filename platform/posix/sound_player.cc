/*
 * Plays a sound file with the first of three players found; its spawn result is final, and -1
 * means none was found.
 */
#include "platform/sound_player.h"

#include "platform/program_spawn.h"

namespace plat {

int StartSound(const std::string& path) {
  for (const char* player : {"pw-play", "paplay", "aplay"}) {
    std::string found;
    if (!FindProgram(player, &found)) continue;
    SpawnOptions options;
    options.quiet = true;
    options.startupFileLimit = true;
    return SpawnProgram(found, {player, path}, options);
  }
  return -1;
}

}  // namespace plat
