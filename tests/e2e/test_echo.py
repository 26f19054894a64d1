"""C-ECHO from each independent peer is answered, and the log shows it."""

import unittest

from keldrin_e2e import (PEERS, ReceiverTest, dcmjs, for_each, have_dcmjs, have_program,
                         odil_echo, require)

ECHO_LINE = "(SimpleStorage::echoCallback) Echo Request Received/Acknowledged"


class Echo(ReceiverTest):
    @for_each(PEERS)
    def test_echo_from(self, peer):
        peer.require()
        result = peer.echo(self.keldrin.port)
        self.assertTrue(peer.succeeded(result), result.stdout)
        self.assertTrue(self.keldrin.wait_log(ECHO_LINE), self.keldrin.log())


class SilentEcho(ReceiverTest):
    settings = {"Silent": "TRUE"}

    def test_silent_echo_is_answered_without_its_line(self):
        require(have_program("odil"), "odil")
        result = odil_echo(self.keldrin.port)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(self.keldrin.wait_log("Finished Writing Files!!!!"))
        self.assertNotIn(ECHO_LINE, self.keldrin.log())


class CalledTitle(ReceiverTest):
    def test_wrong_called_title_is_rejected_and_logged(self):
        require(have_dcmjs(), "dcmjs-dimse")
        result = dcmjs("echo", self.keldrin.port, called="SOMEONEELSE")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("REJECTED", result.stdout)
        self.assertTrue(self.keldrin.wait_log("is not this receiver's AE title"))
        self.assertServing()


class CalledTitleUnchecked(ReceiverTest):
    settings = {"CheckCalledAETitle": "FALSE"}

    def test_any_called_title_when_the_check_is_off(self):
        require(have_dcmjs(), "dcmjs-dimse")
        result = dcmjs("echo", self.keldrin.port, called="SOMEONEELSE")
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
