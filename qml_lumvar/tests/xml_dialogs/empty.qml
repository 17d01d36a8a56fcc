import QtQuick 2.1
import QtQuick.Controls 2.15
import QuorLumvar 1.0
import XMLDLGdialogs 1.0

XMLDLGdialog {
	width: QuorApp.pps(200*xml2qmlFaktor)
	height: QuorApp.pps(100*xml2qmlFaktor)
	x: QuorApp.pps(10*xml2qmlFaktor)
	y: QuorApp.pps(-20*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]An \u003cb\u003eempty\u003c/b\u003e dialog')
	title: srcTitle
}