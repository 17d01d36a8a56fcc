import QtQuick 2.15
import QtQuick.Controls 2.15

// A one-line edit field; title is its text, kept as the user edits.
TextField {
    property string srcTitle
    property string title
    text: title
    selectByMouse: true
    onTextEdited: title = text
}
