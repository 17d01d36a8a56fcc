.pragma library
// The other computer's figures in the words the computer information
// window shows. tr is the window's qsTr, so that the texts are translated
// in its context.

function percentText(tr, value) {
    return value === undefined || value === null ? "" : tr("%1 %").arg(Number(value))
}

// The power source: the first element of "AC".
function powerText(tr, sources) {
    var source = sources && sources.length ? sources[0] : null
    if (!source) return ""
    if (Number(source.battery_present) !== 1 || Number(source.AC_power_supply) === 1)
        return tr("Plugged in")
    var full = Number(source.battery_max_capacity), now = Number(source.battery_current_capacity)
    var percent = full > 0 ? Math.round(now * 100 / full) : 0
    return tr("On battery, %1 %").arg(percent)
}

function speedText(tr, speeds) {
    var speed = speeds && speeds.length ? speeds[0] : null
    return speed ? tr("Down %1, up %2").arg(String(speed.download_speed)).arg(String(speed.upload_speed)) : ""
}

function displaysText(tr, displays) {
    if (!displays || !displays.length) return ""
    var parts = []
    for (var i = 0; i < displays.length; ++i)
        parts.push(tr("%1 × %2").arg(Number(displays[i].width)).arg(Number(displays[i].height)))
    return parts.join(", ")
}

function volumesText(tr, volumes) {
    if (!volumes || !volumes.length) return ""
    var parts = []
    for (var i = 0; i < volumes.length; ++i)
        parts.push(tr("%1: %2 free of %3").arg(String(volumes[i].path)).arg(String(volumes[i].size_free_b))
                   .arg(String(volumes[i].size_total_b)))
    return parts.join("; ")
}

// A detailed report's "remote.<id>.status" while or after it was asked for.
function reportText(tr, status) {
    switch (String(status || "")) {
    case "": case "start": return tr("Asking…")
    case "received": return tr("Received")
    case "done": return tr("Opened")
    default: return tr("Failed")
    }
}

// The program log: "log" is erased when it is asked for and reads
// "received" once it arrived and opened.
function logText(tr, asked, log) {
    if (!asked) return ""
    return String(log || "") === "received" ? tr("Opened") : tr("Asking…")
}
