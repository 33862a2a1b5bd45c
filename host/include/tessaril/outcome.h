// What a step that can fail returns inside the project, so that a reader
// never has to look up what true means. The host's own interfaces (run
// routines, init, close) keep their bool.
#pragma once

// clang-format off
enum class [[nodiscard]] Outcome : bool { Done, Failed };
// clang-format on

inline bool failed(Outcome o)
{
    return o == Outcome::Failed;
}
