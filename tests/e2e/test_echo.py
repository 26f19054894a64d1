"""C-ECHO from each independent peer is answered, and the log shows it."""

import unittest

from keldrin_e2e import (ReceiverTest, dcmjs, gdcmscu_echo, have_dcmjs, have_program, odil_echo,
                         require)

ECHO_LINE = "(SimpleStorage::echoCallback) Echo Request Received/Acknowledged"


class Echo(ReceiverTest):
    def check(self, result, count):
        # gdcmscu 3.0 answers the A-RELEASE-RP with an internal abort (status 134, against
        # any SCP); its C-ECHO has been answered by then, which the log shows.
        crashed_after_release = "ProtocolStream as nullptr" in result.stdout
        if not crashed_after_release:
            self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(self.keldrin.wait_log(ECHO_LINE, count=count), self.keldrin.log())

    def test_echo_from_every_peer(self):
        peers = []
        if have_program("gdcmscu"):
            peers.append(lambda: gdcmscu_echo(self.keldrin.port))
        if have_program("odil"):
            peers.append(lambda: odil_echo(self.keldrin.port))
        if have_dcmjs():
            peers.append(lambda: dcmjs("echo", self.keldrin.port))
        require(peers, "no echo peer (gdcmscu, odil, dcmjs-dimse)")
        for count, peer in enumerate(peers, 1):
            self.check(peer(), count)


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
