// A Go program for the exec tests, linked against the C library (cgo, for
// the net package) and still making its own socket calls: it connects to
// the loopback port given, reads to the end and says how much it got.
package main

import (
	"fmt"
	"io"
	"net"
	"os"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Println("fixture ran")
		return
	}
	conn, err := net.Dial("tcp", "127.0.0.1:"+os.Args[1])
	if err != nil {
		fmt.Println("error", err)
		os.Exit(3)
	}
	n, _ := io.Copy(io.Discard, conn)
	fmt.Printf("received=%d\n", n)
}
