#!/usr/bin/python3
"""Prints the texts that a running Qt program's windows show, read as an
assistive tool reads them: through the accessibility (AT-SPI) tree.

A test reads what a person would read there (labels, buttons, chat lines,
the contents of text fields) without knowing the program's inner objects
and without reading pixels.

Starting a program so that its tree can be read
-----------------------------------------------
Qt 5 publishes its tree only on an accessibility bus that it finds when it
starts, and it takes that bus's address from the AT_SPI_BUS property of
the X display's root window or from the session bus
(org.a11y.Bus.GetAddress). Qt 5.15 asks the session bus asynchronously and,
when accessibility is already on by then, builds its tree on the bus it has
not yet connected: nothing is published. The root window's property is
read at once, so it must name the bus before the program starts. Each
display gets buses of its own, so two programs on two displays are read
apart.

  1. Start Xvfb (and a window manager) on the display, say :77.
  2. Start the buses for that display, with the HOME and XDG_RUNTIME_DIR
     the program will have:
       page_texts.py --start-bus :77 --pids DIR/a11y.pids > DIR/a11y.env
     This starts a private session bus (dbus-daemon --session --fork),
     /usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 on it
     (it starts the accessibility bus, a dbus-daemon whose socket is
     $XDG_RUNTIME_DIR/at-spi/bus_77, or ~/.cache/at-spi/bus_77), the
     registry (/usr/libexec/at-spi2-registryd, which the accessibility bus
     starts on the first call to it), and sets AT_SPI_BUS on the display's
     root window with xprop (which overwrites it: not for a person's own
     display). It prints the program's environment, NAME=VALUE a line:
       DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/dbus-...,guid=...
       QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
     and writes the ids of the processes it started to the --pids file,
     one a line, the session bus first.
  3. Start the program with that environment on the display:
       env $(cat DIR/a11y.env) DISPLAY=:77 PROGRAM
     With the root window's property Qt needs nothing else;
     QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 keeps the tree on whatever the
     bus's "enabled" status says. (QT_ACCESSIBILITY is not read by Qt 5.)
  4. At the end: kill $(cat DIR/a11y.pids). Ending the session bus ends the
     others too, and also what the bus started for the program on demand:
     a program that uses the secret store through libsecret makes it start
     gnome-keyring-daemon, which a bus-less run would not have.

The same by hand, in bash:
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>bus.address 4>bus.pid
  export DBUS_SESSION_BUS_ADDRESS=$(cat bus.address)
  DISPLAY=:77 /usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 &
  # once org.a11y.Bus has an owner on the session bus:
  a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus \
         /org/a11y/bus org.a11y.Bus.GetAddress | sed 's/^ *//')
  DISPLAY=:77 xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$a11y"
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 DISPLAY=:77 PROGRAM &

What Qt 5 puts in the tree
--------------------------
Windows, controls (buttons, text fields, labels of QtQuick.Controls) and
any item with an Accessible role. A plain QtQuick Text has none: it is
left out unless it says what it is, e.g.
  Text { text: ...; Accessible.role: Accessible.StaticText; Accessible.name: text }
or is a QtQuick.Controls Label instead. An item without a role adds no
object either, so a ListView's rows stand in its parent's place; with
"Accessible.role: Accessible.List" the list is an object of its own, and
then its rows outside it (which it keeps made but clipped) are left out
here, as a person does not see them. Qt counts an object as shown when it
lies in its window. An empty text field shows its placeholder, which Qt
gives as its description; a password field gives its text in clear. Never
ask a Qt 5 program for Properties.GetAll on an accessible object: it ends
at once.

Reading the texts
-----------------
  page_texts.py --display :77 [--window REGEX] [--app REGEX] [--pid PID]
                [--wait SECONDS] [--expect REGEX] [--roles] [--all]
                [--screen-order] [--raw] [--timeout SECONDS]
  page_texts.py --bus SESSION_BUS_ADDRESS ...
  page_texts.py --a11y-bus ACCESSIBILITY_BUS_ADDRESS ...
Without any of these three, $DBUS_SESSION_BUS_ADDRESS is the session bus.

It asks the registry (org.a11y.atspi.Registry on the accessibility bus) for
the applications, keeps those whose name matches --app and whose process is
--pid, and walks each shown window whose title matches --window down its
children (org.a11y.atspi.Accessible GetChildren, GetState, Name,
org.a11y.atspi.Text GetText): the window's title comes first, then for
each shown object its name and the contents of its Text interface, each
line of them on a line of its own (a name that only repeats the contents
once). Names lose the markup that styles them unless --raw is given.
Hidden objects, and all below them, are left out unless --all is given.
--roles puts the object's role and a tab before each line. --screen-order
reads siblings top to bottom, then left to right, instead of in the
program's own order. --expect REGEX counts a window as found only when one
of the lines matches; --wait SECONDS retries until a window is found, for a
program that is still starting or a line still to come. The exit status is
0 when a window was found, 1 when none was, 2 when the buses cannot be
reached.
"""
import argparse
import html
import os
import re
import subprocess
import sys
import time

try:
    import dbus
    import dbus.bus
except ImportError:
    # The D-Bus bindings come with Debian's Python (python3-dbus); another
    # python3 first on PATH (a pyenv one) lacks them.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

ACCESSIBLE = "org.a11y.atspi.Accessible"
TEXT = "org.a11y.atspi.Text"
COMPONENT = "org.a11y.atspi.Component"
PROPERTIES = "org.freedesktop.DBus.Properties"
REGISTRY = "org.a11y.atspi.Registry"
ROOT = "/org/a11y/atspi/accessible/root"
NULL_PATH = "/org/a11y/atspi/null"
# Bits of the AT-SPI state set.
STATE_SHOWING = 25
STATE_VISIBLE = 30
# Screen coordinates for Component.GetExtents.
COORD_SCREEN = 0
# Roles of objects that show only the part of their children inside them.
CLIPPING_ROLES = {"list", "list box", "scroll pane", "viewport", "table", "tree", "tree table"}
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

# A call that the program does not answer in this time is taken as lost:
# one stuck object must not stop the whole read.
call_timeout = 5.0


class Gone(Exception):
    """An object that vanished while it was read (a list scrolled, a page
    changed); the walk goes on without it."""


def call(conn, dest, path, iface, method, signature="", args=()):
    try:
        return conn.call_blocking(dest, path, iface, method, signature, args, timeout=call_timeout)
    except dbus.exceptions.DBusException as error:
        raise Gone(str(error)) from error


def prop(conn, dest, path, iface, name):
    return call(conn, dest, path, PROPERTIES, "Get", "ss", (iface, name))


def has_state(states, bit):
    word, offset = divmod(bit, 32)
    return word < len(states) and bool(int(states[word]) & (1 << offset))


def children(conn, dest, path):
    return [(str(name), str(child)) for name, child in call(conn, dest, path, ACCESSIBLE, "GetChildren")
            if child != NULL_PATH and name]


def extents(conn, dest, path):
    """The object's place on the screen as (left, top, right, bottom)."""
    x, y, w, h = (int(v) for v in call(conn, dest, path, COMPONENT, "GetExtents", "u", (COORD_SCREEN,)))
    return (x, y, x + w, y + h)


def meets(place, clip):
    return clip is None or (place[0] < clip[2] and clip[0] < place[2] and place[1] < clip[3] and clip[1] < place[3])


# Tags of the markup a Qt Quick text may hold, which it shows as styling
# and its accessible name repeats as they are.
MARKUP = re.compile(r"</?(?:a|b|big|blockquote|br|code|div|em|font|h[1-6]|hr|i|img|li|ol|p|pre|qt|s|small|"
                    r"span|strong|sub|sup|table|td|th|tr|tt|u|ul)\b[^<>]*>", re.IGNORECASE)


def shown(name):
    """A name as a person reads it: without the markup that styles it."""
    return html.unescape(MARKUP.sub("", name)) if MARKUP.search(name) else name


def plain(text):
    """The text without markup and with its white space folded, to tell
    whether a name only repeats the contents."""
    return " ".join(html.unescape(re.sub(r"<[^>]*>", "", text)).split())


def node_lines(conn, dest, path, role, options):
    """The lines one object shows."""
    # Each property is asked for alone: Qt 5 programs end at once on
    # Properties.GetAll for an accessible object.
    name = str(prop(conn, dest, path, ACCESSIBLE, "Name"))
    if not options.raw:
        name = shown(name)
    interfaces = [str(i) for i in call(conn, dest, path, ACCESSIBLE, "GetInterfaces")]
    contents = ""
    texts = []
    if TEXT in interfaces:
        contents = str(call(conn, dest, path, TEXT, "GetText", "ii", (0, -1)))
        if not contents.strip():
            # An empty field shows its placeholder, which Qt's text fields
            # give as their description.
            contents = str(prop(conn, dest, path, ACCESSIBLE, "Description"))
    if name.strip() and (not contents.strip() or plain(name) != plain(contents)):
        texts.append(name)
    if contents.strip():
        texts.append(contents)
    lines = [line for text in texts for line in text.splitlines() if line.strip()]
    if options.roles:
        lines = [f"{role}\t{line}" for line in lines]
    return lines


def walk(conn, dest, path, options, out, clip=None, depth=0):
    """Adds the lines of an object and of the objects below it, unless it is
    hidden or lies outside the list or scrolled area it is in (clip)."""
    # A page deeper than this is a cycle in a broken tree, not a page.
    if depth > 200:
        return
    try:
        states = call(conn, dest, path, ACCESSIBLE, "GetState")
        if not options.all and not (has_state(states, STATE_SHOWING) and has_state(states, STATE_VISIBLE)):
            return
        role = str(call(conn, dest, path, ACCESSIBLE, "GetRoleName"))
        place = None
        if clip is not None or role in CLIPPING_ROLES or options.screen_order:
            place = extents(conn, dest, path)
        if not options.all and place is not None and not meets(place, clip):
            return
        lines = node_lines(conn, dest, path, role, options)
        kids = children(conn, dest, path)
    except Gone:
        return
    out.extend(lines)
    # Qt counts an object as shown when it lies in its window, even where a
    # list that clips its rows hides it: rows kept beyond a list's ends are
    # left out by its place.
    if role in CLIPPING_ROLES:
        clip = place if clip is None else (max(clip[0], place[0]), max(clip[1], place[1]),
                                           min(clip[2], place[2]), min(clip[3], place[3]))
    if options.screen_order:
        def reading_place(kid):
            try:
                left, top, _, _ = extents(conn, kid[0], kid[1])
                return (top, left)
            except Gone:
                return (1 << 30, 1 << 30)
        kids.sort(key=reading_place)
    for kid_dest, kid_path in kids:
        walk(conn, kid_dest, kid_path, options, out, clip, depth + 1)


def connect(address):
    try:
        return dbus.bus.BusConnection(address)
    except dbus.exceptions.DBusException as error:
        print(f"page_texts: cannot connect to {address}: {error}", file=sys.stderr)
        sys.exit(2)


def address_on_display(display):
    result = subprocess.run(["xprop", "-display", display, "-root", "AT_SPI_BUS"],
                            capture_output=True, text=True)
    match = re.search(r'AT_SPI_BUS\(STRING\) = "(.*)"', result.stdout)
    return match.group(1) if match else None


def a11y_address(options):
    if options.a11y_bus:
        return options.a11y_bus
    if options.display:
        address = address_on_display(options.display)
        if not address:
            print(f"page_texts: the display {options.display} names no accessibility bus (AT_SPI_BUS)",
                  file=sys.stderr)
            sys.exit(2)
        return address
    session = options.bus or os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if not session:
        print("page_texts: no bus given and DBUS_SESSION_BUS_ADDRESS is not set", file=sys.stderr)
        sys.exit(2)
    try:
        return str(call(connect(session), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"))
    except Gone as error:
        print(f"page_texts: the session bus {session} has no accessibility bus: {error}", file=sys.stderr)
        sys.exit(2)


def applications(conn, options):
    """The registered applications that the options ask for."""
    found = []
    for dest, path in children(conn, REGISTRY, ROOT):
        try:
            if options.pid is not None:
                pid = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", "s", (dest,))
                if int(pid) != options.pid:
                    continue
            if options.app and not re.search(options.app, str(prop(conn, dest, path, ACCESSIBLE, "Name"))):
                continue
        except Gone:
            continue
        found.append((dest, path))
    return found


def read_texts(conn, options):
    """The lines of every matching window, and whether one was found."""
    out = []
    matched = False
    for app_dest, app_path in applications(conn, options):
        try:
            windows = children(conn, app_dest, app_path)
        except Gone:
            continue
        for dest, path in windows:
            try:
                title = str(prop(conn, dest, path, ACCESSIBLE, "Name"))
            except Gone:
                continue
            if options.window and not re.search(options.window, title):
                continue
            lines = []
            walk(conn, dest, path, options, lines)
            if lines:
                matched = True
                out.extend(lines)
    return out, matched


def start_bus(options):
    display = options.start_bus
    env = dict(os.environ, DISPLAY=display)
    started = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True, env=env)
    session, daemon_pid = started.stdout.split("\n")[:2]
    env["DBUS_SESSION_BUS_ADDRESS"] = session
    pids = [daemon_pid]
    if options.keyring:
        # A person's session has an unlocked keyring: the program's secret
        # store works without a prompt. The daemon ends with the bus.
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="quor-road-keyring",
                       capture_output=True, text=True, check=True, env=env)
    # Its own session, so that it outlives this script and is ended only by
    # the caller, through the ids written below.
    launcher = subprocess.Popen([LAUNCHER, "--launch-immediately", "--a11y=1"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    pids.append(str(launcher.pid))

    def give_up(why):
        for pid in pids:
            subprocess.run(["kill", pid], stderr=subprocess.DEVNULL)
        print(f"page_texts: {why}", file=sys.stderr)
        sys.exit(2)

    conn = connect(session)
    bus = dbus.Interface(conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
    end = time.monotonic() + 30
    # Asked before the launcher owns its name, the session bus would start
    # a second launcher of its own, which this script could not end.
    while not bus.NameHasOwner("org.a11y.Bus"):
        if launcher.poll() is not None or time.monotonic() > end:
            give_up("the accessibility bus launcher did not start")
        time.sleep(0.05)
    try:
        address = str(call(conn, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"))
    except Gone as error:
        give_up(f"the accessibility bus launcher gives no address: {error}")
    a11y = connect(address)
    # The bus launcher's own child, the accessibility bus: found by its
    # parent, since a bus does not tell its own process.
    listed = subprocess.run(["ps", "-o", "pid=", "--ppid", str(launcher.pid)], capture_output=True, text=True)
    pids.extend(listed.stdout.split())
    # The first call starts the registry; the program embeds itself into it
    # when it starts.
    try:
        children(a11y, REGISTRY, ROOT)
        registry_pid = call(a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", "s", (REGISTRY,))
    except Gone as error:
        give_up(f"the accessibility registry did not start: {error}")
    pids.append(str(int(registry_pid)))
    if subprocess.run(["xprop", "-display", display, "-root", "-f", "AT_SPI_BUS", "8s",
                       "-set", "AT_SPI_BUS", address]).returncode != 0:
        give_up(f"cannot set AT_SPI_BUS on the display {display}")
    if options.pids:
        with open(options.pids, "w") as f:
            f.write("".join(f"{pid}\n" for pid in pids))
    print(f"DBUS_SESSION_BUS_ADDRESS={session}")
    print("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1")


def main():
    global call_timeout
    parser = argparse.ArgumentParser(description="Prints the texts a running Qt program's windows show, "
                                     "read through its accessibility tree.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--start-bus", metavar="DISPLAY",
                       help="start the buses a program on DISPLAY needs and print its environment")
    where.add_argument("--display", help="read the program whose display names its accessibility bus")
    where.add_argument("--bus", metavar="ADDRESS", help="the session bus the program was started with")
    where.add_argument("--a11y-bus", metavar="ADDRESS", help="the accessibility bus itself")
    parser.add_argument("--pids", metavar="FILE", help="with --start-bus: where to write the started ids")
    parser.add_argument("--keyring", action="store_true",
                        help="with --start-bus: also an unlocked keyring on the session bus")
    parser.add_argument("--window", metavar="REGEX", help="only windows whose title matches")
    parser.add_argument("--app", metavar="REGEX", help="only applications whose name matches")
    parser.add_argument("--pid", type=int, help="only the application of this process")
    parser.add_argument("--wait", type=float, default=0, metavar="SECONDS",
                        help="retry until a matching window shows text")
    parser.add_argument("--expect", metavar="REGEX",
                        help="found only when a line matches (with --wait: wait for it)")
    parser.add_argument("--roles", action="store_true", help="print each object's role before its text")
    parser.add_argument("--all", action="store_true", help="also hidden windows and objects")
    parser.add_argument("--raw", action="store_true", help="names with their markup, as the program gives them")
    parser.add_argument("--screen-order", action="store_true", help="siblings top to bottom, left to right")
    parser.add_argument("--timeout", type=float, default=call_timeout, metavar="SECONDS",
                        help="how long one call to the program may take")
    options = parser.parse_args()
    call_timeout = options.timeout
    if options.start_bus:
        start_bus(options)
        return 0
    conn = connect(a11y_address(options))
    end = time.monotonic() + options.wait
    while True:
        try:
            lines, matched = read_texts(conn, options)
        except Gone as error:
            print(f"page_texts: the registry does not answer: {error}", file=sys.stderr)
            return 2
        if options.expect:
            matched = any(re.search(options.expect, line) for line in lines)
        if matched or time.monotonic() >= end:
            break
        time.sleep(0.2)
    for line in lines:
        print(line)
    return 0 if matched else 1


if __name__ == "__main__":
    sys.exit(main())
