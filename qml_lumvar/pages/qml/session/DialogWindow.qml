import QtQuick 2.15
import QtQuick.Window 2.15

// A dialog page written at run time ("qml_runtime/dlg<n>.qml"), in a
// window of its own. The page sees the session's node as its root path and
// names the window through its "title". The window goes when the session's
// end is done with the dialog ("running_eos" false).
Window {
    id: window
    objectName: "dialogWindow"
    property string page
    property var node
    Component.onCompleted: node.notifyAdd("running_eos", function (path, value) {
        if (String(value) === "false") window.close()
    })
    title: loader.item && loader.item.title !== undefined ? loader.item.title : ""
    width: loader.item && loader.item.width > 0 ? loader.item.width : 400
    height: loader.item && loader.item.height > 0 ? loader.item.height : 300
    flags: Qt.Dialog
    visible: true
    Loader {
        id: loader
        objectName: "dialogPage"
        anchors.fill: parent
        source: "runtime://" + window.page
    }
}
