import QtQuick 2.15

// What the talk plug-in tells the local user on the session's "talk" node.
// A question ("buttons" such as "no|yes", the accepting one named by
// "onButton") is asked in a consent window; only its accepting answer
// calls the handler it names ("handlerName") with its "params". Any other
// message is kept as the notice the session window shows until the user
// takes it in, and a camera plugged in during a call as an offer to use it.
QtObject {
    id: messages
    property var node
    // The page that asks in consent windows (session.qml).
    property var asker
    // The last notice's words; "" once taken in.
    property string notice: ""
    // The camera plugged in last: {id, name}; null when there is none.
    property var newCamera: null
    // The questions being asked, by what they would call: the plug-in may
    // ask again before the user answered.
    property var asking: ({})

    function buttonNames(message) {
        return String(message.buttons || "").split("|").map(function (name) { return name.trim() })
                .filter(function (name) { return name !== "" })
    }
    function words(message) { return qsTranslate("talk", String(message.message || "")) }

    function show(message, reply) {
        var m = message !== null && typeof message === "object" ? message : {}
        var buttons = buttonNames(m)
        var accepting = String(m.onButton || "")
        var handlerName = String(m.handlerName || "")
        if (accepting === "" || buttons.indexOf(accepting) < 0 || handlerName === "") {
            messages.notice = words(m)
            reply.set({})
            return
        }
        var params = m.params !== undefined ? m.params : null
        var key = JSON.stringify([handlerName, params])
        if (asking[key]) {
            reply.set({})
            return
        }
        asking[key] = true
        var declining = buttons.filter(function (name) { return name !== accepting })[0] || "close"
        asker.ask({text: words(m), allowText: qsTr("Allow"), denyText: qsTr("Decline"),
                   allowName: "videoAllow", denyName: "videoDecline"},
            function (allowed) {
                delete asking[key]
                if (allowed) node.callHandler(handlerName, params, function () {}, function () {}, true)
                reply.set({action: allowed ? accepting : declining})
            })
    }

    Component.onCompleted: {
        node.handlerAdd("talk.message", show)
        node.handlerAdd("talk.new_video_dev", function (device) {
            var d = device !== null && typeof device === "object" ? device : {}
            var id = String(d.dev_id || "")
            if (id !== "") messages.newCamera = {id: id, name: String(d.dev_name || id)}
            return {}
        })
    }
}
