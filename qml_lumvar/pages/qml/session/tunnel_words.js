.pragma library
// Tunnels in the words the port forwarding window shows, translated in
// that window's context.

// The first port of "listen_ports" ("ipv4:40123,ipv6:40123"), or "".
function listenPort(rule) {
    var first = String(rule.listen_ports || "").split(",")[0]
    var colon = first.lastIndexOf(":")
    return colon >= 0 ? first.substring(colon + 1) : ""
}

function ruleText(rule) {
    var remote = rule.remote || {}
    var target = String(remote.addr || "localhost") + ":" + String(remote.port !== undefined ? remote.port : "")
    var port = listenPort(rule)
    return port !== "" ? qsTranslate("Tunnels", "%1 on the other computer → this computer's port %2").arg(target).arg(port)
                       : qsTranslate("Tunnels", "%1 on the other computer").arg(target)
}

function connectionText(connection) {
    var status
    switch (String(connection.status || "")) {
    case "prepared": status = qsTranslate("Tunnels", "Connecting"); break
    case "connected": status = qsTranslate("Tunnels", "Open"); break
    case "stopped": status = qsTranslate("Tunnels", "Closed"); break
    default: status = qsTranslate("Tunnels", "Ended")
    }
    var remote = connection.remote || {}
    return remote.address ? qsTranslate("Tunnels", "%1 (from %2)").arg(status).arg(String(remote.address) + ":" + String(remote.port))
                          : status
}

// A saved or built-in tunnel of the list, as its one-click entry.
function savedText(name, rule) {
    if (rule.via) return qsTranslate("Tunnels", "Open %1 (%2)").arg(String(rule.via)).arg(String(rule.url || ""))
    return qsTranslate("Tunnels", "Open %1").arg(rule.url ? String(rule.url) : ruleText(rule))
}
