import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QuorLumvar 1.0

// The session's audio call: a line that says in words where the call
// stands and the buttons that move it, each with its shortcut. The call
// control of the talk plug-in keeps the state; these only ask it.
RowLayout {
    id: calls
    objectName: "callControls"
    property var node
    // The call control's state: "", "requestCall", "incomingCall",
    // "callDeclined", "callEstablished" or "connectionLost".
    property string callState: ""
    property bool muted: false
    // Milliseconds of the established call.
    property int callTime: 0

    readonly property bool inCall: callState === "callEstablished"
    readonly property bool ringing: callState === "requestCall" || callState === "incomingCall"

    function talk(argument) {
        node.callHandler("talk.handler", argument, function () {}, function () {}, true)
    }
    function startCall() { if (!inCall && !ringing) talk({action: "request_call", audio: "1"}) }
    function acceptCall() { if (callState === "incomingCall") talk({action: "accept_call", type: "audio"}) }
    // Declining a ringing call and hanging up both end it on both sides.
    function endCall() { if (inCall || ringing) talk({action: "end_call"}) }
    function toggleMute() { if (inCall) talk({action: "request", sound: muted ? "1" : "0"}) }

    function duration(ms) {
        var seconds = Math.floor(ms / 1000)
        var rest = seconds % 60
        return Math.floor(seconds / 60) + ":" + (rest < 10 ? "0" : "") + rest
    }
    function lineText() {
        switch (callState) {
        case "requestCall": return qsTr("Calling…")
        case "incomingCall": return qsTr("Incoming call")
        case "callDeclined": return qsTr("Call declined")
        case "callEstablished": return qsTr("In call %1").arg(duration(callTime))
        case "connectionLost": return qsTr("Connection lost")
        }
        return ""
    }

    Component.onCompleted: {
        node.notifyAdd("talk.internal_status", function (path, value) {
            calls.callState = value ? String(value) : ""
            if (!calls.inCall) calls.callTime = 0
        })
        node.notifyAdd("talk.audio.muted", function (path, value) {
            calls.muted = value === true || String(value) === "1" || String(value) === "true"
        })
    }
    Timer {
        interval: 1000
        repeat: true
        triggeredOnStart: true
        running: calls.inCall
        onTriggered: node.callHandler("talk.timestamp", undefined, function (ms) { calls.callTime = Number(ms) || 0 })
    }

    Label { objectName: "callLine"; text: calls.lineText(); textFormat: Text.PlainText; visible: text !== "" }
    Label {
        objectName: "microphoneLine"
        text: qsTr("Microphone off")
        textFormat: Text.PlainText
        visible: calls.inCall && calls.muted
    }
    Button { objectName: "callButton"; text: qsTr("Call"); visible: !calls.inCall && !calls.ringing; onClicked: calls.startCall() }
    Button { objectName: "acceptButton"; text: qsTr("Accept"); visible: calls.callState === "incomingCall"; onClicked: calls.acceptCall() }
    Button {
        objectName: "hangUpButton"
        text: calls.callState === "incomingCall" ? qsTr("Decline") : qsTr("Hang up")
        visible: calls.inCall || calls.ringing
        onClicked: calls.endCall()
    }
    Button {
        objectName: "muteButton"
        text: calls.muted ? qsTr("Unmute") : qsTr("Mute")
        visible: calls.inCall
        onClicked: calls.toggleMute()
    }
    // Ctrl+A stays select-all in the chat's field.
    Shortcut { sequence: "Ctrl+L"; onActivated: calls.startCall() }
    Shortcut { sequence: "Ctrl+Shift+A"; onActivated: calls.acceptCall() }
    Shortcut { sequence: "Ctrl+H"; onActivated: calls.endCall() }
    Shortcut { sequence: "Ctrl+M"; onActivated: calls.toggleMute() }
}
