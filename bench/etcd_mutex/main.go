// etcd's own mutex (clientv3/concurrency, from Debian's golang-etcd-server-dev)
// for the etcd benchmark, driven in lines on stdin; every answer is one line.
//
//	cycle N    N rounds of Lock + Unlock on one key, nobody else about:
//	           "ns TOTAL"
//	wake       a holder and a waiter of one key, each with a session of its
//	           own; the holder unlocks after 1 s: "ns T", T from the start of
//	           the holder's Unlock to the end of the waiter's Lock
//	exit
package main

import (
	"bufio"
	"context"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"

	"go.etcd.io/etcd/clientv3"
	"go.etcd.io/etcd/clientv3/concurrency"
)

func session(client *clientv3.Client) *concurrency.Session {
	s, err := concurrency.NewSession(client, concurrency.WithTTL(10))
	if err != nil {
		fmt.Println("error", err)
		os.Exit(2)
	}
	return s
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: etcd_mutex ENDPOINTS PREFIX")
		os.Exit(2)
	}
	client, err := clientv3.New(clientv3.Config{Endpoints: strings.Split(os.Args[1], ","), DialTimeout: 5 * time.Second})
	if err != nil {
		fmt.Println("error", err)
		os.Exit(2)
	}
	other, err := clientv3.New(clientv3.Config{Endpoints: strings.Split(os.Args[1], ","), DialTimeout: 5 * time.Second})
	if err != nil {
		fmt.Println("error", err)
		os.Exit(2)
	}
	prefix := os.Args[2]
	mine, theirs := session(client), session(other)
	ctx := context.Background()
	fmt.Println("ready")
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		words := strings.Fields(in.Text())
		if len(words) == 0 {
			continue
		}
		switch words[0] {
		case "cycle":
			n, _ := strconv.Atoi(words[1])
			m := concurrency.NewMutex(mine, prefix+"cycle")
			start := time.Now()
			for i := 0; i < n; i++ {
				if err := m.Lock(ctx); err != nil {
					fmt.Println("error", err)
					os.Exit(2)
				}
				if err := m.Unlock(ctx); err != nil {
					fmt.Println("error", err)
					os.Exit(2)
				}
			}
			fmt.Println("ns", time.Since(start).Nanoseconds())
		case "wake":
			holder := concurrency.NewMutex(mine, prefix+"wake")
			waiter := concurrency.NewMutex(theirs, prefix+"wake")
			if err := holder.Lock(ctx); err != nil {
				fmt.Println("error", err)
				os.Exit(2)
			}
			held := make(chan time.Time)
			go func() {
				if err := waiter.Lock(ctx); err != nil {
					fmt.Println("error", err)
					os.Exit(2)
				}
				held <- time.Now()
			}()
			time.Sleep(time.Second)
			// From the start of the give-up, as the C++ side times it: the
			// hand-over's own write counts.
			released := time.Now()
			if err := holder.Unlock(ctx); err != nil {
				fmt.Println("error", err)
				os.Exit(2)
			}
			woken := <-held
			fmt.Println("ns", woken.Sub(released).Nanoseconds())
			if err := waiter.Unlock(ctx); err != nil {
				fmt.Println("error", err)
				os.Exit(2)
			}
		case "exit":
			return
		}
	}
}
