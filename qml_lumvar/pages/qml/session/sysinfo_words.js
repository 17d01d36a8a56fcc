.pragma library
// The other computer's figures in the words the computer information
// window shows, translated in that window's context.

function percentText(value) {
    return value === undefined || value === null ? "" : qsTranslate("ComputerInfo", "%1 %").arg(Number(value))
}

// The power source: the first element of "AC".
function powerText(sources) {
    var source = sources && sources.length ? sources[0] : null
    if (!source) return ""
    if (Number(source.battery_present) !== 1 || Number(source.AC_power_supply) === 1)
        return qsTranslate("ComputerInfo", "Plugged in")
    var full = Number(source.battery_max_capacity), now = Number(source.battery_current_capacity)
    var percent = full > 0 ? Math.round(now * 100 / full) : 0
    return qsTranslate("ComputerInfo", "On battery, %1 %").arg(percent)
}

function speedText(speeds) {
    var speed = speeds && speeds.length ? speeds[0] : null
    return speed ? qsTranslate("ComputerInfo", "Down %1, up %2").arg(String(speed.download_speed)).arg(String(speed.upload_speed)) : ""
}

function displaysText(displays) {
    if (!displays || !displays.length) return ""
    var parts = []
    for (var i = 0; i < displays.length; ++i)
        parts.push(qsTranslate("ComputerInfo", "%1 × %2").arg(Number(displays[i].width)).arg(Number(displays[i].height)))
    return parts.join(", ")
}

function volumesText(volumes) {
    if (!volumes || !volumes.length) return ""
    var parts = []
    for (var i = 0; i < volumes.length; ++i)
        parts.push(qsTranslate("ComputerInfo", "%1: %2 free of %3").arg(String(volumes[i].path)).arg(String(volumes[i].size_free_b))
                   .arg(String(volumes[i].size_total_b)))
    return parts.join("; ")
}

// A detailed report's "remote.<id>.status" while or after it was asked for.
function reportText(status) {
    switch (String(status || "")) {
    case "": case "start": return qsTranslate("ComputerInfo", "Asking…")
    case "received": return qsTranslate("ComputerInfo", "Received")
    case "done": return qsTranslate("ComputerInfo", "Opened")
    default: return qsTranslate("ComputerInfo", "Failed")
    }
}

// The program log: "log" is erased when it is asked for and reads
// "received" once it arrived and opened.
function logText(asked, log) {
    if (!asked) return ""
    return String(log || "") === "received" ? qsTranslate("ComputerInfo", "Opened") : qsTranslate("ComputerInfo", "Asking…")
}
