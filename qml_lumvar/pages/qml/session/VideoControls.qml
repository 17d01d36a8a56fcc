import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QuorLumvar 1.0
import "runtime://qml_lib/style.js" as Style

// The session's video: Video and Stop video, the camera and the quality
// to send with, a line that says whether the camera is on, the peer's
// picture and a small one of one's own. The talk plug-in keeps the state
// and draws the pictures into frames it names; these only ask it and show
// the frames by name.
ColumnLayout {
    id: video
    objectName: "videoControls"
    property var node
    // The plug-in's notices and camera offers (VideoMessages).
    property var messages: null

    // The call control's state, as the call controls read it.
    property string callState: ""
    readonly property bool ringing: callState === "requestCall" || callState === "incomingCall"
    // The camera and quality choices show while they matter: in a call or
    // while the camera runs, so that an idle window keeps its room.
    readonly property bool choosing: cameraOn || callState === "callEstablished"
    // "video.camera.active": "" until the plug-in said, then "1" or "0".
    property string camera: ""
    readonly property bool cameraOn: camera === "1"
    // The frames to show: {path, width, height}, path "" when none runs.
    property var remote: noFrame
    property var local: noFrame
    readonly property var noFrame: ({path: "", width: 0, height: 0})
    // The cameras and quality rows to choose from: [{id, text}].
    property var cameras: []
    property var qualities: []
    // What the last request to the plug-in failed with.
    property string failure: ""
    // A camera plugged in while this one captures, to switch to.
    readonly property var offer: messages && cameraOn ? messages.newCamera : null

    function talk(path, argument) {
        video.failure = ""
        node.callHandler(path, argument, function () {}, function (e) {
            var why = e && e.source !== undefined ? String(e.source) : String(e)
            video.failure = qsTr("The video request did not work: %1").arg(why)
        }, true)
    }
    // Without a call a video call starts; within one the other side is asked
    // for its picture (it answers the video question) and ours is offered.
    function startVideo() {
        if (cameraOn || ringing) return
        talk("talk.handler", {action: "request_call", video: "1"})
    }
    function stopVideo() { if (cameraOn) talk("talk.handler", {action: "request", camera: "0"}) }
    function switchCamera(id) {
        if (messages) messages.newCamera = null
        talk("talk.handler", {action: "switch_video", value: "1", dev_id: String(id)})
    }
    // The talk core passes no quality change on: it goes to the video
    // handler itself, for the side this one sends.
    function changeQuality(id) { talk("talk.video_handler", {action: "change_quality", id: String(id), side: "1"}) }

    // A frame the plug-in names; nothing to show without a path or with a
    // side of no pixels.
    function frame(value) {
        var f = value !== null && typeof value === "object" ? value : {}
        var width = Math.floor(Number(f.width)) || 0
        var height = Math.floor(Number(f.height)) || 0
        var path = typeof f.path === "string" ? f.path : ""
        if (path === "" || width <= 0 || height <= 0) return noFrame
        return {path: path, width: width, height: height}
    }
    // The size within a box, the frame's sides kept in proportion.
    function fitted(f, boxWidth, boxHeight) {
        var scale = Math.min(1, boxWidth / f.width, boxHeight / f.height)
        return Qt.size(Math.round(f.width * scale), Math.round(f.height * scale))
    }
    // Choices with an id and words; the declared placeholder has neither.
    function choices(list, textOf) {
        var out = []
        if (!Array.isArray(list)) return out
        for (var i = 0; i < list.length; ++i) {
            var entry = list[i]
            if (entry === null || typeof entry !== "object" || entry.id === undefined) continue
            if (String(entry.id) === "") continue
            out.push({id: String(entry.id), text: textOf(entry)})
        }
        return out
    }
    function position(list, id) {
        for (var i = 0; i < list.length; ++i) if (list[i].id === id) return i
        return -1
    }
    function readCameras() {
        cameras = choices(host.state("settings.schema.talk.video_captures.values"),
                          function (entry) { return String(entry.text || entry.id) })
        cameraList.currentIndex = position(cameras, String(node.settingsGet("talk.video_captures") || ""))
    }
    function readQualities() {
        var rows = node.state("talk.video.myFormats")
        qualities = choices(rows, function (row) { return qsTranslate("talk", String(row.Description || row.id)) })
        var using = -1
        for (var i = 0; Array.isArray(rows) && i < rows.length; ++i)
            if (rows[i] && String(rows[i].Using) === "1") using = position(qualities, String(rows[i].id))
        qualityList.currentIndex = using
    }

    function cameraText() {
        if (camera === "") return ""
        return cameraOn ? qsTr("Camera on") : qsTr("Camera off")
    }
    function noticeText() { return failure !== "" ? failure : messages ? messages.notice : "" }
    function takeNotice() {
        video.failure = ""
        if (messages) messages.notice = ""
    }

    // The cameras are published at the program's node, for every session.
    QuorState { id: host; rootPath: "" }

    Component.onCompleted: {
        node.notifyAdd("talk.internal_status", function (path, value) { video.callState = value ? String(value) : "" })
        node.notifyAdd("talk.video.camera.active", function (path) {
            var value = node.state("talk.video.camera.active")
            video.camera = value === undefined || value === null ? "" : String(value) === "1" ? "1" : "0"
        })
        // A change below these nodes names the child: the whole is read again.
        node.notifyAdd("talk.video.image.remote", function (path) {
            video.remote = frame(node.state("talk.video.image.remote"))
        })
        node.notifyAdd("talk.video.image.local", function (path) {
            video.local = frame(node.state("talk.video.image.local"))
        })
        node.notifyAdd("talk.video.myFormats", function (path) { video.readQualities() })
        host.notifyAdd("settings.schema.talk.video_captures.values", function (path) { video.readCameras() })
        node.callbackAdd("settings.changed.talk.video_captures", function () { video.readCameras() })
    }

    RowLayout {
        Label {
            objectName: "cameraLine"
            text: video.cameraText()
            textFormat: Text.PlainText
            color: Style.foreground
            visible: text !== ""
        }
        Button {
            objectName: "videoButton"
            text: qsTr("Video")
            visible: !video.cameraOn
            enabled: !video.ringing
            onClicked: video.startVideo()
        }
        Button {
            objectName: "stopVideoButton"
            text: qsTr("Stop video")
            visible: video.cameraOn
            onClicked: video.stopVideo()
        }
        Label { text: qsTr("Camera"); color: Style.foreground; visible: cameraList.visible }
        ComboBox {
            id: cameraList
            objectName: "cameraList"
            visible: video.choosing && video.cameras.length > 0
            model: video.cameras
            textRole: "text"
            Accessible.name: qsTr("Camera")
            // Camera names are shown as they are, never as markup.
            delegate: ItemDelegate {
                width: cameraList.width
                contentItem: Label { text: modelData.text; textFormat: Text.PlainText; elide: Text.ElideRight }
                highlighted: cameraList.highlightedIndex === index
            }
            onActivated: video.switchCamera(video.cameras[index].id)
        }
        Label { text: qsTr("Quality"); color: Style.foreground; visible: qualityList.visible }
        ComboBox {
            id: qualityList
            objectName: "qualityList"
            visible: video.choosing && video.qualities.length > 0
            model: video.qualities
            textRole: "text"
            Accessible.name: qsTr("Quality")
            // The rows come back from the peer: their words are shown as
            // they are, never as markup.
            delegate: ItemDelegate {
                width: qualityList.width
                contentItem: Label { text: modelData.text; textFormat: Text.PlainText; elide: Text.ElideRight }
                highlighted: qualityList.highlightedIndex === index
            }
            onActivated: video.changeQuality(video.qualities[index].id)
        }
    }
    RowLayout {
        visible: video.noticeText() !== ""
        Label {
            id: noticeLine
            objectName: "videoNotice"
            text: video.noticeText()
            textFormat: Text.PlainText
            color: Style.foreground
            wrapMode: Text.Wrap
            Layout.maximumWidth: 480
        }
        Button { objectName: "videoNoticeOk"; text: qsTr("OK"); onClicked: video.takeNotice() }
    }
    RowLayout {
        visible: video.offer !== null
        Label {
            objectName: "newCameraLine"
            text: video.offer ? qsTr("New camera: %1").arg(video.offer.name) : ""
            textFormat: Text.PlainText
            color: Style.foreground
        }
        Button {
            objectName: "useNewCameraButton"
            text: qsTr("Use this camera")
            onClicked: if (video.offer) video.switchCamera(video.offer.id)
        }
    }
    RowLayout {
        visible: video.remote.path !== "" || video.local.path !== ""
        spacing: 8
        // The peer's picture at its own size, smaller only where it would
        // not fit the toolbar's room.
        QuorVideoOutput {
            id: remoteVideo
            objectName: "remoteVideo"
            path: video.remote.path
            visible: video.remote.path !== ""
            fillMode: QuorVideoOutput.FillModeFit
            readonly property size shown: video.fitted(video.remote, 640, 480)
            Layout.preferredWidth: shown.width
            Layout.preferredHeight: shown.height
        }
        QuorVideoOutput {
            id: localVideo
            objectName: "localVideo"
            path: video.local.path
            visible: video.local.path !== ""
            fillMode: QuorVideoOutput.FillModeFit
            readonly property size shown: video.fitted(video.local, 120, 90)
            Layout.preferredWidth: shown.width
            Layout.preferredHeight: shown.height
            Layout.alignment: Qt.AlignBottom
        }
    }
    // Beside the session window's and the other controls' keys.
    Shortcut { sequence: "Ctrl+Alt+W"; onActivated: video.startVideo() }
    Shortcut { sequence: "Ctrl+Alt+U"; onActivated: video.stopVideo() }
    Shortcut { sequence: "Ctrl+Alt+C"; onActivated: if (cameraList.visible) cameraList.forceActiveFocus() }
    Shortcut { sequence: "Ctrl+Alt+Q"; onActivated: if (qualityList.visible) qualityList.forceActiveFocus() }
    Shortcut { sequence: "Ctrl+Alt+N"; onActivated: if (video.offer) video.switchCamera(video.offer.id) }
    Shortcut { sequence: "Ctrl+Alt+K"; onActivated: video.takeNotice() }
}
