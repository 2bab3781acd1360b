// Runs the template conformance table (written by tmpl_test with
// ZELTRA_TMPL_TABLE_OUT set) through Go's text/template and reports rows
// whose output or error differs. A development aid only: nothing in the
// build or the tests depends on it.
//
//   ZELTRA_TMPL_TABLE_OUT=/tmp/t.json build/tests/tmpl_test --gtest_filter='*WriteTable'
//   go run main.go /tmp/t.json
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"strings"
	"text/template"
)

type row struct {
	Tmpl       string  `json:"tmpl"`
	Data       string  `json:"data"`
	MissingKey string  `json:"missingkey"`
	Want       *string `json:"want"`
	Err        *string `json:"err"`
}

// Numbers as the suite's decoders give them: int, or float64 with a
// fraction or exponent.
func convert(v any) any {
	switch x := v.(type) {
	case json.Number:
		if !strings.ContainsAny(string(x), ".eE") {
			if i, err := x.Int64(); err == nil {
				return int(i)
			}
		}
		f, _ := x.Float64()
		return f
	case []any:
		for i := range x {
			x[i] = convert(x[i])
		}
		return x
	case map[string]any:
		for k := range x {
			x[k] = convert(x[k])
		}
		return x
	}
	return v
}

var funcs = template.FuncMap{
	"upper": strings.ToUpper,
	"fail":  func(v any) (any, error) { return nil, errors.New("boom") },
	"id":    func(v any) any { return v },
	"join": func(sep string, l []any) string {
		parts := make([]string, len(l))
		for i, v := range l {
			parts[i] = fmt.Sprint(v)
		}
		return strings.Join(parts, sep)
	},
}

func main() {
	raw, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	var rows []row
	if err := json.Unmarshal(raw, &rows); err != nil {
		panic(err)
	}
	bad := 0
	for _, r := range rows {
		dec := json.NewDecoder(strings.NewReader(r.Data))
		dec.UseNumber()
		var data any
		if err := dec.Decode(&data); err != nil {
			panic(err)
		}
		data = convert(data)
		got, gotErr := func() (out string, err error) {
			defer func() {
				if p := recover(); p != nil {
					err = fmt.Errorf("PANIC: %v", p)
				}
			}()
			t := template.New("x").Funcs(funcs).Option("missingkey=" + r.MissingKey)
			if _, err := t.Parse(r.Tmpl); err != nil {
				return "", err
			}
			var b bytes.Buffer
			if err := t.Execute(&b, data); err != nil {
				return "", err
			}
			return b.String(), nil
		}()
		switch {
		case r.Err != nil && (gotErr == nil || gotErr.Error() != *r.Err):
			bad++
			fmt.Printf("MISMATCH %q data %s\n  want error: %s\n  got:  %q / %v\n", r.Tmpl, r.Data, *r.Err, got, gotErr)
		case r.Want != nil && (gotErr != nil || got != *r.Want):
			bad++
			fmt.Printf("MISMATCH %q data %s\n  want: %q\n  got:  %q / %v\n", r.Tmpl, r.Data, *r.Want, got, gotErr)
		}
	}
	fmt.Printf("%d rows, %d mismatches\n", len(rows), bad)
}
