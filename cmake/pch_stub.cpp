// Only here so the precompiled header has a target to be built with.
