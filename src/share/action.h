#pragma once
// What a client is told to do at a function point. As single values they are the decision; as
// a bit set they form the mask of allowed actions.
#include <cstdint>

namespace share::engine {

inline constexpr uint8_t ActionNone = 0;
inline constexpr uint8_t ActionTimeline = 1;  // share to the timeline
inline constexpr uint8_t ActionGroup = 2;     // share to a group
inline constexpr uint8_t ActionAD = 4;        // watch an advert
inline constexpr uint8_t ActionFriend = 8;    // share to a friend

// Every bit that names an action.
inline constexpr uint8_t ActionAll = ActionTimeline | ActionGroup | ActionAD | ActionFriend;

// The app type of mini-game clients, compared exactly: "MiniGame" is some other app type.
inline constexpr const char* AppTypeMiniGame = "minigame";
// The app type of native app clients (their own advert caps and counters).
inline constexpr const char* AppTypeApp = "app";

}  // namespace share::engine
