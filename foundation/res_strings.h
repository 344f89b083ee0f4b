// The program's user-visible strings by number, in English, compiled into the program.
//
// Lookups are cached per result width: the first lookup of an id reads the table, later ones
// return the cached text; an id without a string yields "" and is cached too. A change of the
// resource language empties both caches, so the next lookups read the table again. Returned
// texts are owned by the cache and stay valid for the life of the process (texts of an emptied
// cache are retired, not freed, so a caller still holding one is safe). Multi-line texts end
// lines with "\n". Safe from any thread.
#pragma once

#include <cstdint>

// The language value stored when 0 is asked for: U.S. English, the only table built in.
constexpr uint32_t kDefaultResLanguage = 0x0409;

const wchar_t* LoadResString(uint32_t id);
const char* LoadResStringU8(uint32_t id);

// Stores the language for later lookups (0: the default). The texts stay English; the value
// only decides when the caches are rebuilt and what GetResLanguage reports.
void SetResLanguage(uint32_t lcid);
uint32_t GetResLanguage();

// Applies the stored language to the calling thread: nothing to do here, since texts do not
// depend on a thread's language.
void ApplyThreadLanguage();

// The module strings come from; stored only (the table is part of the program).
void SetResInstance(void* module);
void* GetResInstance();

// How many lookups had to read the table (cache misses) since the process started.
uint64_t ResStringTableReads();
