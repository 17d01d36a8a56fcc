#pragma once

#include <cstdint>

// The Qt values that the GUI's views pass to the input proxy: event types,
// key codes, keyboard modifiers and mouse buttons, named as Qt 5 names
// them (Qt::Key, Qt::KeyboardModifier, Qt::MouseButton, QEvent::Type). The
// engine does not link Qt; these are the values of Qt's documented enums.

namespace vskr::qt {

// QEvent::Type
inline constexpr int32_t MouseButtonPress = 2;
inline constexpr int32_t MouseButtonRelease = 3;
inline constexpr int32_t MouseButtonDblClick = 4;
inline constexpr int32_t MouseMove = 5;
inline constexpr int32_t KeyPress = 6;
inline constexpr int32_t KeyRelease = 7;
inline constexpr int32_t Wheel = 31;

// Qt::MouseButton
inline constexpr int32_t LeftButton = 0x1;
inline constexpr int32_t RightButton = 0x2;
inline constexpr int32_t MiddleButton = 0x4;

// Qt::KeyboardModifier
inline constexpr int32_t NoModifier = 0;
inline constexpr int32_t ShiftModifier = 0x02000000;
inline constexpr int32_t ControlModifier = 0x04000000;
inline constexpr int32_t AltModifier = 0x08000000;
inline constexpr int32_t MetaModifier = 0x10000000;
inline constexpr int32_t KeypadModifier = 0x20000000;
inline constexpr int32_t GroupSwitchModifier = 0x40000000;

// Qt::Key
inline constexpr int32_t Key_Escape = 0x01000000;
inline constexpr int32_t Key_Tab = 0x01000001;
inline constexpr int32_t Key_Backtab = 0x01000002;
inline constexpr int32_t Key_Backspace = 0x01000003;
inline constexpr int32_t Key_Return = 0x01000004;
inline constexpr int32_t Key_Enter = 0x01000005;
inline constexpr int32_t Key_Insert = 0x01000006;
inline constexpr int32_t Key_Delete = 0x01000007;
inline constexpr int32_t Key_Pause = 0x01000008;
inline constexpr int32_t Key_Print = 0x01000009;
inline constexpr int32_t Key_SysReq = 0x0100000A;
inline constexpr int32_t Key_Clear = 0x0100000B;
inline constexpr int32_t Key_Home = 0x01000010;
inline constexpr int32_t Key_End = 0x01000011;
inline constexpr int32_t Key_Left = 0x01000012;
inline constexpr int32_t Key_Up = 0x01000013;
inline constexpr int32_t Key_Right = 0x01000014;
inline constexpr int32_t Key_Down = 0x01000015;
inline constexpr int32_t Key_PageUp = 0x01000016;
inline constexpr int32_t Key_PageDown = 0x01000017;
inline constexpr int32_t Key_Shift = 0x01000020;
inline constexpr int32_t Key_Control = 0x01000021;
inline constexpr int32_t Key_Meta = 0x01000022;
inline constexpr int32_t Key_Alt = 0x01000023;
inline constexpr int32_t Key_CapsLock = 0x01000024;
inline constexpr int32_t Key_NumLock = 0x01000025;
inline constexpr int32_t Key_ScrollLock = 0x01000026;
inline constexpr int32_t Key_F1 = 0x01000030;
inline constexpr int32_t Key_F12 = 0x0100003B;
inline constexpr int32_t Key_Super_L = 0x01000053;
inline constexpr int32_t Key_Super_R = 0x01000054;
inline constexpr int32_t Key_Menu = 0x01000055;
inline constexpr int32_t Key_Hyper_L = 0x01000056;
inline constexpr int32_t Key_Hyper_R = 0x01000057;
inline constexpr int32_t Key_Help = 0x01000058;
inline constexpr int32_t Key_AltGr = 0x01001103;
inline constexpr int32_t Key_Dead_Circumflex = 0x01001252;
inline constexpr int32_t Key_unknown = 0x01FFFFFF;
inline constexpr int32_t Key_Space = 0x20;
inline constexpr int32_t Key_Asterisk = 0x2A;
inline constexpr int32_t Key_Plus = 0x2B;
inline constexpr int32_t Key_Comma = 0x2C;
inline constexpr int32_t Key_Minus = 0x2D;
inline constexpr int32_t Key_Period = 0x2E;
inline constexpr int32_t Key_Slash = 0x2F;
inline constexpr int32_t Key_Equal = 0x3D;
inline constexpr int32_t Key_A = 0x41;
inline constexpr int32_t Key_C = 0x43;
inline constexpr int32_t Key_E = 0x45;
inline constexpr int32_t Key_Z = 0x5A;

}  // namespace vskr::qt
